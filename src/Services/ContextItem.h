#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// One piece of context attached to a prompt; identified by name.
struct ContextItem {
    QString name;
    std::optional<QString> subtitle;
    QString content;
    std::optional<QString> digest;

    // "subtitle" and "digest" are written only when present.
    QJsonObject toJson() const;
    // Requires "name" and "content"; a missing or null "subtitle"/"digest" is absent.
    static std::optional<ContextItem> fromJson(const QJsonObject &object);

    friend bool operator==(const ContextItem &, const ContextItem &) = default;
};

// Hashes name, then a presence marker and the subtitle, content, a presence marker and the digest.
size_t qHash(const ContextItem &item, size_t seed = 0);

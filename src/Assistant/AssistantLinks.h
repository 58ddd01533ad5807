#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// Where a link clicked in the assistant panel goes.
namespace AssistantLinks {

enum class Result { handled, systemAction };

// inkwright://add-context?concept=… posts "AddContextConceptTriggered" and is handled; every
// other link is left to the system. Works on the href as written, since QUrl lower-cases the
// scheme and the host.
Result handleOpenURL(const QString &href);

// Whether the system may open the link: http, https and mailto only.
bool isExternallyOpenable(const QUrl &url);

// handleOpenURL, then the system for the links it may open; everything else is dropped.
void activate(const QString &href);

// Replaces the system's opener (tests); an empty function restores it.
void setExternalOpener(std::function<void(const QUrl &)> opener);

} // namespace AssistantLinks

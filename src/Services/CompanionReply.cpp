/*
 * Marks replies that we end ourselves with a dynamic property, so a later reader can tell them
 * apart from timeouts, which Qt reports with the same error code.
 */
#include "CompanionReply.h"

#include <QNetworkReply>

namespace {
constexpr const char *kCancelledProperty = "inkwrightCancelled";
}

void CompanionReply::cancel(QNetworkReply *reply)
{
    if (!reply)
        return;
    // Set before abort(), so any handler that runs from within abort() already sees the mark.
    reply->setProperty(kCancelledProperty, true);
    reply->abort();
}

bool CompanionReply::wasCancelled(const QNetworkReply *reply)
{
    return reply->property(kCancelledProperty).toBool();
}

QString CompanionReply::describeError(QNetworkReply *reply)
{
    // A transfer timeout surfaces as a cancellation too; our own cancellations are marked.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return wasCancelled(reply) ? QStringLiteral("The request was cancelled.")
                                   : QStringLiteral("The request timed out.");
    return reply->errorString();
}

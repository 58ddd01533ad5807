#pragma once

#include <QString>

class QNetworkReply;

// What every reader of a companion server reply needs alike: ending it on our side, and the text
// of a failed transfer.
namespace CompanionReply {

// Ends a request of ours; its outcome reads as cancelled.
void cancel(QNetworkReply *reply);
// Whether cancel() ended the reply.
bool wasCancelled(const QNetworkReply *reply);
// The failure of a transfer as the user reads it.
QString describeError(QNetworkReply *reply);

} // namespace CompanionReply

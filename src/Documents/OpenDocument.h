#pragma once

#include "DocumentFingerprint.h"
#include "DocumentStore.h"
#include "DocumentType.h"

#include "Foundation/TextRope.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <optional>

// The one truth for an open file's text. Every editor (raw, formatted, both in split mode), the
// format commands, the selection actions and accepted proposals read and write this object;
// none keeps its own copy of the text. It loads and saves through DocumentStore.
//
// Edits are kept here and handed to the store only when the autosave delay has passed (or when
// someone flushes the store), so a keystroke never copies the whole text. Steady typing that never
// pauses for the delay is still written every longestUnsavedTypingMs, so a crash loses little.
//
// Main thread only. One object per URL (see open()); it lives until close().
class OpenDocument : public QObject {
    Q_OBJECT
public:
    enum class State { notLoaded, loading, loaded, failed };

    // The model of url, made on first use. Every call counts as one user of the model.
    static OpenDocument *open(const QUrl &url);
    // The model of url if one is open, else nullptr.
    static OpenDocument *existing(const QUrl &url);
    // Saves pending edits and forgets the model of url.
    static void close(const QUrl &url);
    // Hands back one use from open(): the last one closes the model. For callers that open a file
    // only for a moment (an accepted proposal); a model that an editor opened stays.
    static void release(OpenDocument *document);
    // How many open() calls the model has not had back through release().
    int users() const { return m_users; }

    QUrl url() const { return m_url; }
    State state() const { return m_state; }
    bool isLoaded() const { return m_state == State::loaded; }
    // The reason of the last failed load (also when the text held was kept).
    QString errorMessage() const { return m_errorMessage; }
    // The kind of file, worked out once off the main thread; nullopt until known (or for a file
    // that is not a document).
    std::optional<DocumentType> type() const { return m_type; }
    bool isTypeKnown() const { return m_typeKnown; }

    // The Markdown or plain text as it will be saved, as one string. Built when edits changed the
    // text since the last call (a copy of the text): per-edit work reads content() instead.
    const QString &text() const { return m_text.toString(); }
    // The same text as pieces: length, ranges and searches cost nothing like the whole text.
    const TextRope &content() const { return m_text; }
    qsizetype length() const { return m_text.size(); }
    // Edits not yet written to disk.
    bool hasUnsavedEdits() const { return m_unsaved; }
    // Grows by one for every change of the text, whatever its origin.
    quint64 revision() const { return m_revision; }
    // The file changed on disk under pending edits; cleared by a successful write or a reload.
    bool hasConflict() const { return m_conflict; }
    // The file cannot be written by this process (found at each read); editors then take no
    // typing.
    bool isReadOnly() const { return m_readOnly; }
    // What the file looked like when last read or written.
    DocumentFingerprint fingerprint() const { return m_fingerprint; }

    // Reads the file (after writing pending edits). The result replaces the text only if the
    // text did not change while it was read and nothing is pending; otherwise the newer text
    // stays and is saved.
    void load();
    // Drops the result of a running load; a document not yet loaded goes back to notLoaded.
    void cancelLoad();

    // An edit: [position, position + removed) becomes inserted. Schedules the autosave. origin is
    // handed back in edited() so that an editor can skip its own edits.
    void replace(int position, int removed, const QString &inserted, const QObject *origin = nullptr);
    // The same; a long inserted text keeps its pieces, shared.
    void replace(int position, int removed, const TextRope &inserted, const QObject *origin = nullptr);
    // The whole text, applied as the smallest replace() that gives it.
    void setText(const QString &text, const QObject *origin = nullptr);

    // Writes pending edits now.
    QFuture<QList<DocumentSaveFailure>> saveNow();

    // Conflict resolutions: write the text held over the changed file, or drop it and read the
    // file again.
    void keepMyVersion();
    void reloadFromDisk();

    // Takes text as what the file now holds (a file that was just written with it).
    void adoptSavedText(const QString &text);

    // Edits are written at the latest this long after the first unsaved one, pause or not.
    static constexpr int longestUnsavedTypingMs = 2000;

signals:
    void stateChanged();
    // A load replaced the whole text with what is on disk.
    void textReplacedFromDisk();
    // The text changed by an edit.
    void edited(int position, int removed, int added, const QObject *origin);
    // A write of this document failed; the text stays pending.
    void saveFailed(const QString &message);
    void conflictChanged();
    // A read failed; when a text is held it stays (see state()).
    void loadFailed(const QString &message);
    // hasUnsavedEdits() changed.
    void unsavedChanged();
    // A read ended (not for dropped reads); applied: its text is now the text held.
    void loadFinished(bool applied);

private:
    // What every replace() does after changing the text.
    template <typename Text>
    void replaceWith(int position, int removed, const Text &inserted, const QObject *origin);
    void afterEdit(int position, int removed, int added, const QObject *origin);
    explicit OpenDocument(const QUrl &url, QObject *parent = nullptr);
    void setState(State state);
    void setUnsaved(bool unsaved);
    void setConflict(bool conflict);
    // Hands the current text to the store as its pending text (no copy: the pieces are shared;
    // the store makes the whole string on its own thread).
    void handOver();
    void autosave();
    // (Re)starts the autosave: after the delay, or sooner when edits have waited too long.
    void startAutosave();
    void read(quint64 generation, quint64 revisionAtStart);
    void written(const QUrl &url, const QString &text, const DocumentFingerprint &fingerprint);

    QUrl m_url;
    State m_state = State::notLoaded;
    QString m_errorMessage;
    std::optional<DocumentType> m_type;
    bool m_typeKnown = false;
    TextRope m_text;
    bool m_unsaved = false;
    bool m_handedOver = true;
    bool m_conflict = false;
    bool m_readOnly = false;
    quint64 m_revision = 0;
    quint64 m_loadGeneration = 0;
    int m_users = 0;
    DocumentFingerprint m_fingerprint;
    QTimer m_autosave;
    // Runs from the first edit that the store has not been handed.
    QElapsedTimer m_unsavedSince;
};

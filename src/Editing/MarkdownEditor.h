#pragma once

#include "Documents/LineEndingMap.h"

#include "Foundation/LineChanges.h"
#include "Foundation/TextRope.h"

#include <QFutureWatcher>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QPointer>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

class OpenDocument;

// The raw editor: the document's text as it is, in a monospaced font. It keeps every character
// of the file (CR LF and CR endings, NBSP, U+2028, U+2029): the view holds one block separator
// per line ending and the line-ending map turns edits on either side into the matching edit on
// the other. Edits go to the OpenDocument with this editor as origin; edits from elsewhere are
// applied as edits, never by reloading the whole text.
class MarkdownEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    struct Insertion {
        QString text;
        int caret = 0; // from the start of the selection
    };
    // The replacement for an "InsertMarkdownFormat" type and the selected text; nullopt for an
    // unknown type.
    static std::optional<Insertion> insertion(const QString &type, const QString &selected);

    explicit MarkdownEditor(QWidget *parent = nullptr);
    ~MarkdownEditor() override;

    void setDocumentModel(OpenDocument *document);
    OpenDocument *documentModel() const { return m_document; }
    void setEditorFontSize(qreal size);
    qreal editorFontSize() const { return m_fontSize; }
    // The editor's identity in the pane (file path and mode); a new identity means a new editor.
    void setIdentity(const QString &identity) { m_identity = identity; }
    QString identity() const { return m_identity; }

    // Acts on an "InsertMarkdownFormat" type when this editor has keyboard focus.
    bool applyFormat(const QString &type);
    // Finds text as the file holds it, across the cuts of long lines, from the selection on;
    // selects it and returns true when found.
    bool findInFile(const QString &needle, QTextDocument::FindFlags flags = {});
    // Whether a large text is still being put into the view (read-only until then).
    bool isFilling() const { return m_fillTimer != nullptr; }
    // Whether changes of the model from elsewhere are still being put into the view (a long one
    // is compared on a worker and applied in slices; keys typed here meanwhile wait for it).
    bool isSyncing() const { return !m_sync.empty(); }
    // Puts them in now.
    void finishSync();
    // A long change is applied at most this many lines a slice (0: by time); for tests.
    static void setSyncSliceLinesForTesting(int lines);
    // The caret as an offset into the document's text, and the caret put at such an offset and
    // shown (once the text is in, unless a click put it meanwhile): a switch of view mode keeps
    // the user's place.
    int caretModelPosition() const;
    void placeCaretAtModel(int position);

signals:
    // The whole text is in the view.
    void filled();

protected:
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    QMimeData *createMimeDataFromSelection() const override;

private:
    void loadFromModel();
    void fillSlice();
    void finishFill();
    void typeHeldKeys();
    void applyBaseStyle();
    void viewChanged(int position, int removed, int added);
    void modelEdited(int position, int removed, int added, const QObject *origin);
    // Applies the model's changes that wait, in order, until one needs a worker or a slice ends.
    void syncNext();
    void takeCompared();
    void applySyncSlice(bool toTheEnd);
    void endSync();
    void dropSync();
    // Takes back the read-only state a sync set.
    void leaveSyncReadOnly();
    void postSelection();
    QString viewText(int position, int length) const;
    // View text from viewStart without the cuts of long lines.
    QString withoutCuts(int viewStart, QString viewText) const;
    // Where the file's line that holds viewPosition starts or ends in the view, across cuts.
    int lineStartAcrossCuts(int viewPosition) const;
    int lineEndAcrossCuts(int viewPosition) const;

    QPointer<OpenDocument> m_document;
    LineEndingMap m_map;
    QString m_identity;
    qreal m_fontSize = 17;
    bool m_synchronizing = false;
    int m_viewLength = 0;
    // A large load in progress: the model text being put in, how far, and the selection to restore.
    class QTimer *m_fillTimer = nullptr;
    QString m_fillSource;
    qsizetype m_fillOffset = 0;
    int m_restoreAnchor = 0;
    int m_restorePosition = 0;
    // Keys typed during a large load, typed once it is in; and whether a click put the caret.
    std::vector<std::unique_ptr<QKeyEvent>> m_heldKeys;
    bool m_caretPlacedWhileFilling = false;
    int m_pendingModelCaret = -1;
    // Changes of the model not yet in the view, as view edits in order; the first is under way.
    // A long one's view text may be left to the worker (from the model text, LF endings only).
    struct SyncEdit {
        int position = 0;
        int removed = 0;
        QString inserted;
        std::optional<TextRope> model; // to make inserted from
    };
    struct Compared {
        QString inserted;
        std::vector<LineChange> changes;
    };
    std::deque<SyncEdit> m_sync;
    QFutureWatcher<Compared> *m_compare = nullptr;
    Compared m_compared;       // the first edit's changes, applied last first
    size_t m_appliedChanges = 0;
    bool m_applying = false;   // m_compared is being applied
    quint64 m_syncGeneration = 0;
    bool m_syncReadOnly = false; // the editor was made read-only for a sync
};

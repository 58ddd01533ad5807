#pragma once

#include "ChatContent.h"
#include "ChatMarkdown.h"
#include "Services/EditSuggestion.h"

#include <QHash>
#include <QList>
#include <QRect>
#include <QStyledItemDelegate>
#include <QUuid>

#include <memory>
#include <vector>

class AnswerDocument;
class ProposalController;
class QTextDocument;

// Draws one chat bubble per row: the sender pill, the message text (plain for the user,
// rendered Markdown for answers, "Writing..." while an answer waits for its first token) and
// a card per proposed edit. Rendered text is cached per message id, content, width and theme,
// so a streamed token re-renders only its own row. Rows not yet drawn report an estimated
// height until they are laid out.
class ChatBubbleDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // What a point of a row holds.
    struct Hit {
        enum class Kind { none, link, accept, reject } kind = Kind::none;
        QString href;
        EditSuggestion suggestion;
    };

    explicit ChatBubbleDelegate(ProposalController *proposals, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Lays the row out for the width if it is not yet; true when its height changed.
    bool ensureLaidOut(const QModelIndex &index, int width, const QPalette &palette) const;
    bool isLaidOut(const QModelIndex &index, int width) const;
    Hit hitTest(const QModelIndex &index, const QRect &rowRect, const QPoint &point, const QPalette &palette) const;
    // The note drawn under an answer that was cut off; empty when there is none.
    QString cutOffNote(const QModelIndex &index, const QPalette &palette) const;
    // Where the Accept or Reject button of a card is drawn (empty when it is not).
    QRect buttonRect(const QModelIndex &index, const QRect &rowRect, const QPalette &palette, int card, bool accept) const;

    // While on, the heights given are remembered as the ones the list placed its rows with (see
    // ensureLaidOut); the list asks heights at other times too.
    void setRecordingHeights(bool on) { m_recordingHeights = on; }

    // The width rows are laid out for: the list's viewport.
    void setRowWidth(int width) { m_width = std::max(60, width); }
    int rowWidth() const { return m_width; }

    void forget(const QUuid &id) const;
    // Renders the row's text again at its next layout (a picture it shows has arrived), keeping
    // the height last reported so that the change of height is noticed.
    void renderAgain(const QUuid &id) const;
    void forgetAll() const;
    // Renders done, for the benchmark.
    int renderCount() const { return m_renders; }
    // The longest single render on this thread, in its CPU time, for the benchmark.
    double longestRenderMs() const { return m_longestRenderMs; }
    // The longest rendering of a streamed answer on a worker thread, in its CPU time.
    double longestBackgroundRenderMs() const { return m_longestBackgroundRenderMs; }

signals:
    // A streamed answer's newer text was rendered on a worker thread (or the rendering came
    // too late to be used); the row is to be laid out again.
    void renderReady(const QUuid &id);

public:
    static constexpr int horizontalMargin = 14;
    static constexpr int rowSpacing = 12;

    struct Card;
    struct Piece;
    struct Row;
    struct Geometry;
    struct Ink;
    struct CardRects;
    struct Render;

private:
    void paintPill(QPainter *painter, const Row &row, const Geometry &g, const Ink &ink) const;
    void paintMessage(QPainter *painter, const Row &row, const Geometry &g, const Ink &ink, const QRect &clip,
                      const QPalette *selected) const;
    void paintCard(QPainter *painter, const Card &card, const CardRects &c, const Ink &ink, const QRect &clip) const;
    void paintCardButtons(QPainter *painter, const Card &card, const CardRects &c, const Ink &ink) const;
    Geometry geometry(const Row &row, const QRect &rect) const;
    Row &row(const QModelIndex &index, int width, const QPalette &palette, bool layout) const;
    static void storeMessageState(Row &r, const QString &role, const QString &content, const QString &cutOffReason,
                                  bool streaming, bool dark, int width, bool sameMessage);
    static void guessHeight(Row &r, const QString &content, const QString &cutOffReason, int textWidth);
    void renderRow(Row &r, const QModelIndex &index, const QString &content, const QString &cutOffReason, int width,
                   int textWidth, const QPalette &palette) const;
    static void renderMarkdownPieces(Row &r, const QString &content, const QPalette &palette, int textWidth);
    void layoutCards(Row &row, const QModelIndex &index, int width, const QPalette &palette) const;
    static void stackPieces(std::vector<Piece> &pieces);
    static bool rendersInBackground(const Row &row, const QString &role, const QString &content, bool streaming,
                                    bool dark, int width, const QString &cutOffReason);
    void startBackgroundRender(const QUuid &id, Row &row, const QString &content, const QPalette &palette) const;
    void installRender(Render &job) const;
    int heightOf(const Row &row) const;
    static int textHeight(const Row &row);
    static int measureText(const Row &row);

    ProposalController *m_proposals;
    mutable QHash<QUuid, std::shared_ptr<Row>> m_rows;
    mutable int m_renders = 0;
    mutable double m_longestRenderMs = 0;
    mutable double m_longestBackgroundRenderMs = 0;
    int m_width = 360;
    bool m_recordingHeights = false;
};

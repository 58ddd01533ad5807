/*
 * Measures and paints the rows of the chat transcript. Each row has a role pill, a message box
 * (plain text, rendered Markdown pieces, or a writing or no-answer indicator), an optional cut-off
 * note, and proposal cards with Accept and Reject. Per-row documents are cached in m_rows by
 * message id. row() decides on each call whether the cache is current, needs a guessed height, a
 * render on this thread, or a background render of a streamed answer that grew. geometry() is the
 * single layout walk behind heights, painting, hit testing and button rectangles. Background
 * renders finish in installRender, which emits renderReady.
 */
#include "ChatBubbleDelegate.h"

#include "AnswerDocument.h"
#include "ProposalController.h"
#include "Services/ChatMessage.h"
#include "ChatTranscriptModel.h"
#include "WidgetKit/Color.h"

#include <QAbstractTextDocumentLayout>
#include <vector>
#include <sys/resource.h>
#include <cmath>
#include <QApplication>
#include <QFutureWatcher>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

namespace {

// Pixel sizes shared by guessHeight, geometry and painting. Changing one moves parts in both the
// measured height and the painted row.
constexpr int pillHeight = 24;
constexpr int gap = 6;
constexpr int textPadX = 14;
constexpr int textPadY = 10;
constexpr int cardPad = 8;
constexpr int buttonHeight = 22;
constexpr int indicatorHeight = 30;

// The user plus system CPU time of the calling thread, in milliseconds, read through getrusage.
// For example, 1 s of user time and 500000 µs of system time give 1000 + 500 = 1500 ms. The render
// timings are therefore CPU time, not wall-clock time.
double threadCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Multiplies the colour's existing alpha instead of replacing it. A colour at 0.5 alpha with a =
// 0.1 ends at 0.05.
QColor alpha(QColor color, qreal a)
{
    color.setAlphaF(float(color.alphaF() * a));
    return color;
}

QFont serifFont(int pixelSize)
{
    QFont font(QStringLiteral("serif"));
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(pixelSize);
    return font;
}

// Starts from the application font, so the measures below depend on it and are taken again when it
// changes.
QFont uiFont(int pixelSize, QFont::Weight weight = QFont::Normal, bool italic = false)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setItalic(italic);
    return font;
}

QFont monoFont(int pixelSize)
{
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixelSize);
    return font;
}

// One colour for dark palettes and another for light ones. red below follows the same pattern.
QColor green(bool dark)
{
    return dark ? QColor(0x4c, 0xc3, 0x6a) : QColor(0x1f, 0x8a, 0x3c);
}

QColor red(bool dark)
{
    return dark ? QColor(0xff, 0x6b, 0x60) : QColor(0xc6, 0x28, 0x28);
}

// A laid-out block forgets its shaped glyphs unless told to keep them, and shapes its text again
// every time it is drawn: most of a scroll step went there. Kept, drawing only places glyphs.
// Called before the layout, the shaping done for it is what drawing uses.
void keepShapes(QTextDocument *document)
{
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        block.layout()->setCacheEnabled(true);
}

// A document laid out on a worker thread remembers, per block, the last font engine it used: an
// engine of that thread, whose glyph files go when the thread ends (an idle pool thread ends
// after 30 s), and drawing the answer then crashed. Setting the block's font again forgets it;
// the lines stay as laid out. Its shapes are kept from its first drawing on, here.
void adoptFromWorker(QTextDocument *document)
{
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        QTextLayout *layout = block.layout();
        layout->setFont(layout->font());
        layout->setCacheEnabled(true);
    }
}

// Text wraps at word boundaries, or anywhere when a word is too long for a line. Shapes are kept
// before the width is set, as keepShapes requires. The width is at least 10 px.
std::unique_ptr<QTextDocument> plainDocument(const QString &text, const QFont &font, int width)
{
    auto document = std::make_unique<QTextDocument>();
    document->setDocumentMargin(0);
    document->setDefaultFont(font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document->setDefaultTextOption(option);
    document->setPlainText(text);
    keepShapes(document.get());
    document->setTextWidth(std::max(10, width));
    return document;
}

int docHeight(const QTextDocument *document)
{
    // Rounds up, so a document 41.2 px tall counts as 42 and the next part never overlaps its last
    // line.
    return document ? int(std::ceil(document->size().height())) : 0;
}

// With selected, the whole text is drawn selected in that palette's colours.
void drawDocument(QPainter *painter, QTextDocument *document, QPoint origin, const QColor &text, const QRect &clip,
                  const QPalette *selected = nullptr)
{
    painter->save();
    // The painter is moved to the document's origin, so the clip is moved back by the same offset
    // into document coordinates.
    painter->translate(origin);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, text);
    context.clip = QRectF(clip.translated(-origin));
    if (selected) {
        // One selection covering the whole document draws every character in the highlight
        // colours.
        QAbstractTextDocumentLayout::Selection all;
        all.cursor = QTextCursor(document);
        all.cursor.select(QTextCursor::Document);
        all.format.setBackground(selected->color(QPalette::Highlight));
        all.format.setForeground(selected->color(QPalette::HighlightedText));
        context.selections.append(all);
    }
    document->documentLayout()->draw(painter, context);
    painter->restore();
}

// Only the part of the box within the lines being drawn is traced: a band of a tall answer
// otherwise rasterised the whole box. Cut edges lie beyond the clip by more than the pen and two
// radii (a box lower than two radii gets smaller corners), so the pixels within the clip are
// those of the whole box.
void roundedBox(QPainter *painter, const QRect &box, qreal radius, const QColor &fill, const QColor &stroke,
                const QRect &clip)
{
    // The margin is two radii plus 4 px. For example, a radius of 14 gives 32. For a box spanning
    // 0 to 999 and a clip spanning 500 to 600, the traced rectangle spans 468 to 632.
    const int margin = int(std::ceil(2 * radius)) + 4;
    QRectF rect = box;
    if (clip.top() - margin > box.top())
        rect.setTop(clip.top() - margin);
    if (clip.bottom() + 1 + margin < box.bottom() + 1)
        rect.setBottom(clip.bottom() + 1 + margin);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(stroke.alpha() ? QPen(stroke, 1) : Qt::NoPen);
    painter->setBrush(fill);
    // The half-pixel inset puts the 1 px stroke on pixel centres, so it is drawn crisp rather than
    // spread over two pixels.
    painter->drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter->restore();
}

} // namespace

// The documents of one proposal card. removed and added stay null when the suggestion's original
// or replacement text is empty.
struct ChatBubbleDelegate::Card {
    EditSuggestion suggestion;
    std::unique_ptr<QTextDocument> removed; // "- original"
    std::unique_ptr<QTextDocument> added;   // "+ replacement"
    std::unique_ptr<QTextDocument> failure;
    QString failureText;
};

namespace {
// keep: the shapes are kept (see keepShapes); a document made on a worker thread does not keep
// them there, as they would hold that thread's fonts, and keeps them once installed instead.
std::unique_ptr<QTextDocument> pieceDocument(const QString &source, const ChatTheme &theme, int textWidth, bool keep)
{
    // An AnswerDocument, so images in the Markdown come through AnswerResources and are shrunk to
    // the text width.
    auto document = std::make_unique<AnswerDocument>();
    document->setDocumentMargin(0);
    document->setDefaultFont(serifFont(13));
    document->setHtml(ChatMarkdown::styledHtml(source, theme));
    if (keep)
        keepShapes(document.get());
    document->setTextWidth(textWidth);
    return document;
}
} // namespace

// A run of top-level blocks of an answer, rendered on its own.
struct ChatBubbleDelegate::Piece {
    // The piece's Markdown source. Comparing it is how renders decide whether a document can be
    // reused.
    QString source;
    std::unique_ptr<QTextDocument> document;
    int top = 0; // from the top of the text
};

struct ChatBubbleDelegate::Row {
    QString role;
    QString content;
    QString cutOffReason;
    std::unique_ptr<QTextDocument> cutOff; // the note under an answer that ends early
    bool streaming = false;
    bool dark = false;
    // -1 never equals a real width, so a new row is never taken as current on its first call.
    int width = -1;
    bool laidOut = false;
    ChatContent::Display display = ChatContent::Display::nothing;
    std::unique_ptr<QTextDocument> text; // plain text
    std::vector<Piece> pieces;           // rendered Markdown, top to bottom
    int textHeight = 0;                  // of text or pieces, measured when they change
    std::vector<Card> cards;
    // The guessed height, used until the row is laid out.
    int estimate = 0;
    int reported = -1; // the height the list last placed the row with
    bool rendering = false;  // a rendering of newer text runs on a worker thread
    QString deferred;        // newer text, rendered on a worker thread while the row shows content
    bool cardsStale = false; // the text changed in the background; its cards are laid out next
};

// A streamed answer's pieces rendered again on a worker thread.
struct ChatBubbleDelegate::Render {
    // kept and documents are indexed like sources. documents stays null where kept is true, or
    // where the worker has not rendered.
    QUuid id;
    QString base;    // the text the row showed when the rendering started
    QString content; // the text rendered
    int width = 0;
    bool dark = false;
    int textWidth = 0;
    ChatTheme theme;
    QStringList sources;
    std::vector<bool> kept; // pieces whose source did not change: the row's own documents stay
    std::vector<std::unique_ptr<QTextDocument>> documents;
    double cpuMs = 0;
};

// The rectangles of one proposal card.
struct ChatBubbleDelegate::CardRects {
    QRect card, title, change, removed, added, accept, reject, status, failure;
};

// Every rectangle of a laid-out row, from its top-left corner.
struct ChatBubbleDelegate::Geometry {
    QRect pill;
    QRect box;
    QPoint textOrigin;
    QRect cutOff;
    QList<CardRects> cards;
    int bottom = 0; // below the last part, before the gap that ends the row
};

namespace {
QSize buttonSize(const QString &label)
{
    // The label's width in 11 px demi-bold plus 20 px of padding, at a fixed height of 22 px.
    return QSize(QFontMetrics(uiFont(11, QFont::DemiBold)).horizontalAdvance(label) + 20, buttonHeight);
}

QString acceptLabel()
{
    return ChatBubbleDelegate::tr("Accept");
}
QString rejectLabel()
{
    return ChatBubbleDelegate::tr("Reject");
}
QString writingText()
{
    return ChatBubbleDelegate::tr("Writing...");
}
QString noAnswerText()
{
    return ChatBubbleDelegate::tr("No answer");
}

// Widths and heights of the fixed labels. Every row's height walks through them, and a list
// lays out all its rows at once: fonts and metrics made for each row took most of that walk.
// Measured again when the application font changes.
struct Measures {
    QFont base;
    QSize accept;
    QSize reject;
    int writing = 0;
    int noAnswer = 0;
    int failureHeight = 0;
};

const Measures &measures()
{
    // Cached in statics and measured again only when the application font no longer equals the one
    // measured with.
    static Measures m;
    static bool measured = false;
    const QFont base = QApplication::font();
    if (!measured || !(m.base == base)) {
        m.base = base;
        m.accept = buttonSize(acceptLabel());
        m.reject = buttonSize(rejectLabel());
        const QFontMetrics italic(uiFont(12, QFont::Normal, true));
        m.writing = italic.horizontalAdvance(writingText());
        m.noAnswer = italic.horizontalAdvance(noAnswerText());
        // Two lines of 11 px text. This is the room geometry reserves for a failure message under
        // a card.
        m.failureHeight = 2 * QFontMetrics(uiFont(11)).height();
        measured = true;
    }
    return m;
}
} // namespace

ChatBubbleDelegate::ChatBubbleDelegate(ProposalController *proposals, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_proposals(proposals)
{
}

// Drops the row's cache. The next call for that id starts from a new Row.
void ChatBubbleDelegate::forget(const QUuid &id) const
{
    m_rows.remove(id);
}

void ChatBubbleDelegate::renderAgain(const QUuid &id) const
{
    // The pieces are cleared, so the next layout call renders every piece again. Clearing deferred
    // keeps row() from taking its shortcut for text that was waiting on a worker.
    const auto it = m_rows.constFind(id);
    if (it == m_rows.constEnd())
        return;
    (*it)->pieces.clear();
    (*it)->laidOut = false;
    (*it)->deferred = QString();
}

void ChatBubbleDelegate::forgetAll() const
{
    m_rows.clear();
}

ChatBubbleDelegate::Row &ChatBubbleDelegate::row(const QModelIndex &index, int width, const QPalette &palette, bool layout) const
{
    const QUuid id = index.data(ChatTranscriptModel::IdRole).toUuid();
    const QString content = index.data(ChatTranscriptModel::ContentRole).toString();
    const QString role = index.data(ChatTranscriptModel::MessageRoleRole).toString();
    const bool streaming = index.data(ChatTranscriptModel::StreamingRole).toBool();
    const QString cutOffReason = index.data(ChatTranscriptModel::CutOffRole).toString();
    const bool dark = Color::isDark(palette);

    // operator[] inserts a null pointer for an unknown id, and a Row is created here.
    std::shared_ptr<Row> &slot = m_rows[id];
    if (!slot)
        slot = std::make_shared<Row>();
    Row &r = *slot;
    // The text a rendering on a worker thread is for, asked again (every band of a paint asks):
    // known without looking through the text once more.
    if (!r.deferred.isNull() && r.deferred.constData() == content.constData() && r.deferred.size() == content.size()
        && r.width == width && r.dark == dark && r.role == role && r.streaming == streaming
        && r.cutOffReason == cutOffReason) {
        if (layout)
            startBackgroundRender(id, r, content, palette);
        return r;
    }
    r.deferred = QString();
    // The data pointers are checked first, so a shared string is never compared character by
    // character.
    const bool sameMessage = (r.content.constData() == content.constData() || r.content == content)
        && r.cutOffReason == cutOffReason;
    const bool fresh = r.width == width && r.dark == dark && r.role == role && r.streaming == streaming && sameMessage;
    // A sizing call accepts a row that is not yet laid out, and heightOf then returns the
    // estimate.
    if (fresh && (r.laidOut || !layout)) {
        if (layout && r.cardsStale) {
            r.cardsStale = false;
            layoutCards(r, index, width, palette);
        }
        return r;
    }
    // Changed text that can render in the background is remembered in deferred. The row keeps its
    // older rendering on screen until installRender replaces it.
    if (!sameMessage && rendersInBackground(r, role, content, streaming, dark, width, cutOffReason)) {
        r.deferred = content;
        if (layout)
            startBackgroundRender(id, r, content, palette);
        return r;
    }
    storeMessageState(r, role, content, cutOffReason, streaming, dark, width, sameMessage);

    // With horizontalMargin m and a row width w, the text width is max(40, w - 2m) - 28.
    // startBackgroundRender uses the same formula.
    const int contentWidth = std::max(40, width - 2 * horizontalMargin);
    const int textWidth = contentWidth - 2 * textPadX;
    if (!layout) {
        // A sizing call never renders. It only guesses a height from the text.
        guessHeight(r, content, cutOffReason, textWidth);
        return r;
    }

    renderRow(r, index, content, cutOffReason, width, textWidth, palette);
    return r;
}

void ChatBubbleDelegate::storeMessageState(Row &r, const QString &role, const QString &content,
                                           const QString &cutOffReason, bool streaming, bool dark, int width,
                                           bool sameMessage)
{
    // Any change marks the row for rendering again. Documents are dropped only for a new role,
    // theme or width, so text that changed at the same width keeps its pieces and cards for reuse.
    if (!sameMessage || r.role != role || r.streaming != streaming || r.dark != dark || r.width != width)
        r.laidOut = false;
    if (r.role != role || r.dark != dark || r.width != width) {
        // Nothing rendered for another look or width can be kept.
        r.text.reset();
        r.pieces.clear();
        r.cards.clear();
    }
    r.role = role;
    r.content = content;
    r.cutOffReason = cutOffReason;
    r.streaming = streaming;
    r.dark = dark;
    r.width = width;
    r.display = ChatContent::display(role, content, streaming);
}

// A cheap guess until the row is drawn.
void ChatBubbleDelegate::guessHeight(Row &r, const QString &content, const QString &cutOffReason, int textWidth)
{
    // The guess assumes 7 px per character and 20 px per line. With a text width of 350, a
    // 120-character line counts 1 + 120 / 50 = 3 lines, and 3 lines give a box of 60 + 20 + 6 = 86
    // px.
    const int charsPerLine = std::max(10, textWidth / 7);
    int lines = 0;
    for (const QStringView line : QStringView(content).split(u'\n'))
        lines += 1 + int(line.size()) / charsPerLine;
    int box = 0;
    switch (r.display) {
    case ChatContent::Display::plainText:
    case ChatContent::Display::markdown:
        box = lines * 20 + 2 * textPadY + gap;
        break;
    case ChatContent::Display::writing:
    case ChatContent::Display::noAnswer:
        box = indicatorHeight + gap;
        break;
    case ChatContent::Display::nothing:
        break;
    }
    // Assistant rows count one card of 120 px for each REPLACE marker. A cut-off note adds 40 px.
    // The example above totals 6 + 24 + 86 + 6 = 122 px.
    const int cards = r.role == QLatin1String("user") ? 0 : int(content.count(QLatin1String(">>>>>>> REPLACE")));
    const int note = cutOffReason.isEmpty() ? 0 : 40;
    r.estimate = gap + pillHeight + box + note + cards * 120 + gap;
}

void ChatBubbleDelegate::renderRow(Row &r, const QModelIndex &index, const QString &content,
                                   const QString &cutOffReason, int width, int textWidth,
                                   const QPalette &palette) const
{
    // The CPU time of each render on this thread is measured, and the longest one is kept in
    // m_longestRenderMs.
    ++m_renders;
    const double cpuBefore = threadCpuMs();
    switch (r.display) {
    case ChatContent::Display::plainText:
        r.pieces.clear();
        r.text = plainDocument(content, serifFont(13), textWidth);
        break;
    case ChatContent::Display::markdown:
        renderMarkdownPieces(r, content, palette, textWidth);
        break;
    default:
        r.text.reset();
        r.pieces.clear();
        break;
    }
    r.cutOff.reset();
    // Only non-user rows with a cut-off reason get the note. Otherwise cutOff stays null and
    // geometry leaves no room for it.
    if (!cutOffReason.isEmpty() && r.role != QLatin1String("user"))
        r.cutOff = plainDocument(QStringLiteral("\u26A0 ") + tr("The answer was cut off: %1").arg(cutOffReason),
                                 uiFont(11), textWidth);
    layoutCards(r, index, width, palette);
    // The text height is measured once here, and textHeight returns the stored value from then on.
    r.textHeight = measureText(r);
    r.cardsStale = false;
    r.laidOut = true;
    m_longestRenderMs = std::max(m_longestRenderMs, threadCpuMs() - cpuBefore);
}

void ChatBubbleDelegate::renderMarkdownPieces(Row &r, const QString &content, const QPalette &palette, int textWidth)
{
    // Only the pieces whose source changed are rendered again: while an answer streams,
    // that is its last block or two.
    r.text.reset();
    // The pieces are reused by position: piece i keeps its document only if the old piece at i had
    // the same source. A block inserted earlier shifts every later index, and those pieces are
    // rendered again.
    const QStringList sources = ChatMarkdown::splitBlocks(ChatContent::visibleText(content));
    std::vector<Piece> pieces;
    pieces.reserve(size_t(sources.size()));
    const ChatTheme theme = ChatTheme::from(palette);
    for (qsizetype i = 0; i < sources.size(); ++i) {
        Piece piece;
        piece.source = sources.at(i);
        if (size_t(i) < r.pieces.size() && r.pieces[size_t(i)].source == piece.source) {
            piece.document = std::move(r.pieces[size_t(i)].document);
        } else {
            piece.document = pieceDocument(piece.source, theme, textWidth, true);
        }
        pieces.push_back(std::move(piece));
    }
    stackPieces(pieces);
    r.pieces = std::move(pieces);
}

void ChatBubbleDelegate::stackPieces(std::vector<Piece> &pieces)
{
    // A document drops its last block's bottom margin; between pieces it comes back,
    // collapsed with the next piece's top margin as within one document.
    int top = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            const QTextDocument *above = pieces[i - 1].document.get();
            const QTextDocument *below = pieces[i].document.get();
            // For example, a bottom margin of 12 above and a top margin of 8 below put 12 px
            // between the pieces.
            top += int(std::ceil(std::max(above->lastBlock().blockFormat().bottomMargin(),
                                          below->firstBlock().blockFormat().topMargin())));
        }
        pieces[i].top = top;
        top += docHeight(pieces[i].document.get());
    }
}

bool ChatBubbleDelegate::rendersInBackground(const Row &r, const QString &role, const QString &content, bool streaming,
                                             bool dark, int width, const QString &cutOffReason)
{
    // An answer whose text grows (streamed) while it is shown rendered already: it keeps its
    // last rendering on screen meanwhile. Pictures are fetched through this thread, so text with
    // them is not.
    return r.streaming == streaming && r.laidOut && r.display == ChatContent::Display::markdown && r.role == role
        && r.dark == dark && r.width == width && r.cutOffReason == cutOffReason
        && !content.contains(QLatin1String("!["))
        && ChatContent::display(role, content, streaming) == ChatContent::Display::markdown;
}

void ChatBubbleDelegate::startBackgroundRender(const QUuid &id, Row &r, const QString &content, const QPalette &palette) const
{
    // Only one render per row runs at a time.
    if (r.rendering)
        return; // renderReady follows, and the newest text is asked for then
    auto job = std::make_shared<Render>();
    job->id = id;
    // base records the text the row showed when the render started. installRender uses it to tell
    // whether the result still fits the row.
    job->base = r.content;
    job->content = content;
    job->width = r.width;
    job->dark = r.dark;
    job->textWidth = std::max(40, r.width - 2 * horizontalMargin) - 2 * textPadX;
    // The theme is copied into the job, so the worker never reads the palette.
    job->theme = ChatTheme::from(palette);
    job->sources = ChatMarkdown::splitBlocks(ChatContent::visibleText(content));
    for (qsizetype i = 0; i < job->sources.size(); ++i)
        job->kept.push_back(size_t(i) < r.pieces.size() && r.pieces[size_t(i)].source == job->sources.at(i));
    r.rendering = true;
    ++m_renders;
    QThread *home = thread();
    auto *watcher = new QFutureWatcher<void>(const_cast<ChatBubbleDelegate *>(this));
    // The connection's context object is the delegate, so installRender runs on the delegate's
    // thread. The job is shared by both lambdas and lives until both are done.
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, job] {
        watcher->deleteLater();
        installRender(*job);
    });
    watcher->setFuture(QtConcurrent::run([job, home] {
        const double cpuBefore = threadCpuMs();
        job->documents.resize(size_t(job->sources.size()));
        for (qsizetype i = 0; i < job->sources.size(); ++i) {
            if (job->kept[size_t(i)])
                continue;
            std::unique_ptr<QTextDocument> document = pieceDocument(job->sources.at(i), job->theme, job->textWidth, false);
            document->size(); // laid out here, not when first drawn
            // moveToThread has to be called from the thread that owns the object, which is this
            // worker, so the documents change threads here before installRender uses them.
            document->moveToThread(home);
            job->documents[size_t(i)] = std::move(document);
        }
        job->cpuMs = threadCpuMs() - cpuBefore;
    }));
}

void ChatBubbleDelegate::installRender(Render &job) const
{
    const auto it = m_rows.constFind(job.id);
    // A row forgotten in the meantime drops the result, and its documents go with the job.
    if (it == m_rows.constEnd())
        return;
    Row &r = **it;
    r.rendering = false;
    r.deferred = QString(); // looked at anew: the rendering may be of it
    m_longestBackgroundRenderMs = std::max(m_longestBackgroundRenderMs, job.cpuMs);
    // Rendered for what the row still shows; anything else (another width, the answer's end
    // rendered here meanwhile) makes it stale.
    if (r.laidOut && r.content == job.base && r.width == job.width && r.dark == job.dark
        && r.display == ChatContent::Display::markdown) {
        std::vector<Piece> pieces;
        pieces.reserve(size_t(job.sources.size()));
        for (qsizetype i = 0; i < job.sources.size(); ++i) {
            Piece piece;
            piece.source = job.sources.at(i);
            // A worker document is adopted. Otherwise the row's own document is taken if it is
            // still at that index with the same source. Otherwise the piece is rendered here,
            // because the row's pieces may have changed since kept was computed.
            if (job.documents[size_t(i)]) {
                piece.document = std::move(job.documents[size_t(i)]);
                adoptFromWorker(piece.document.get());
            }
            else if (size_t(i) < r.pieces.size() && r.pieces[size_t(i)].source == piece.source)
                piece.document = std::move(r.pieces[size_t(i)].document);
            else
                piece.document = pieceDocument(piece.source, job.theme, job.textWidth, true);
            pieces.push_back(std::move(piece));
        }
        stackPieces(pieces);
        r.pieces = std::move(pieces);
        r.textHeight = measureText(r);
        // The row now shows the newer text, and cardsStale makes the next layout call lay out its
        // cards.
        r.content = job.content;
        r.cardsStale = true;
    }
    // renderReady is emitted even for a stale result, so the owner repaints and the newest text is
    // requested again.
    emit const_cast<ChatBubbleDelegate *>(this)->renderReady(job.id);
}

void ChatBubbleDelegate::layoutCards(Row &r, const QModelIndex &index, int width, const QPalette &) const
{
    if (r.role == QLatin1String("user")) {
        r.cards.clear();
        return;
    }
    const ChatMessage message = index.data(ChatTranscriptModel::MessageRole).value<ChatMessage>();
    const QList<EditSuggestion> suggestions = message.editSuggestions();
    // The width of a diff line: the card's inner width minus 12 for the inset of the red or green
    // box, and 12 more for the text's inset within it. For example, with 2m = 40 and w = 400: 400
    // - 40 - 16 - 24 = 320.
    const int lineWidth = std::max(20, width - 2 * horizontalMargin - 2 * cardPad - 12 - 12);
    std::vector<Card> cards;
    for (const EditSuggestion &suggestion : suggestions) {
        Card card;
        card.suggestion = suggestion;
        // Reuse the documents of an unchanged card (the streamed answer grows below them).
        for (Card &old : r.cards) {
            // The first old card with an equal suggestion gives up its documents. Once they are
            // moved out, old.removed is null, so a duplicate suggestion builds its own. A card
            // with no removed document is built anew each time.
            if (old.suggestion == suggestion && old.removed) {
                card.removed = std::move(old.removed);
                card.added = std::move(old.added);
                card.failure = std::move(old.failure);
                card.failureText = old.failureText;
                break;
            }
        }
        if (!card.removed && !card.added) {
            if (!suggestion.originalText.isEmpty())
                card.removed = plainDocument(QStringLiteral("- ") + suggestion.originalText, monoFont(11), lineWidth);
            if (!suggestion.replacementText.isEmpty())
                card.added = plainDocument(QStringLiteral("+ ") + suggestion.replacementText, monoFont(11), lineWidth);
        }
        cards.push_back(std::move(card));
    }
    r.cards = std::move(cards);
}

int ChatBubbleDelegate::textHeight(const Row &r)
{
    // The list asks every row's height whenever one changes (a streamed answer grows): measured
    // once, not at every asking.
    return r.textHeight;
}

int ChatBubbleDelegate::measureText(const Row &r)
{
    // A plain-text row measures its single document. A Markdown row measures from the top of the
    // first piece to the bottom of the last. With neither, the height is 0.
    if (r.text)
        return docHeight(r.text.get());
    return r.pieces.empty() ? 0 : r.pieces.back().top + docHeight(r.pieces.back().document.get());
}

int ChatBubbleDelegate::heightOf(const Row &r) const
{
    if (!r.laidOut)
        return r.estimate;
    // The same walk as painting takes, so that the height and the parts never disagree.
    return geometry(r, QRect(0, 0, r.width, 0)).bottom + gap;
}

QSize ChatBubbleDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The width is m_width, not the width of the option's rectangle. The call passes false for
    // layout, so sizing never renders.
    const int width = m_width;
    Row &r = row(index, width, option.palette, false);
    const int height = heightOf(r);
    // While recording is on, the height given to the list is stored, so ensureLaidOut can tell
    // when it goes stale.
    if (m_recordingHeights)
        r.reported = height;
    return QSize(width, height);
}

bool ChatBubbleDelegate::isLaidOut(const QModelIndex &index, int width) const
{
    // Looks the row up without creating it, and checks width, content, cut-off reason and
    // streaming state, but not the theme or the role.
    const auto it = m_rows.constFind(index.data(ChatTranscriptModel::IdRole).toUuid());
    return it != m_rows.constEnd() && (*it)->laidOut && (*it)->width == width
        && (*it)->content == index.data(ChatTranscriptModel::ContentRole).toString()
        && (*it)->cutOffReason == index.data(ChatTranscriptModel::CutOffRole).toString()
        && (*it)->streaming == index.data(ChatTranscriptModel::StreamingRole).toBool();
}

bool ChatBubbleDelegate::ensureLaidOut(const QModelIndex &index, int width, const QPalette &palette) const
{
    const Row &r = row(index, width, palette, true);
    // Lays the row out, then returns true only if its height differs from the last one reported to
    // the list. A row never reported returns false.
    return r.reported >= 0 && heightOf(r) != r.reported;
}

ChatBubbleDelegate::Geometry ChatBubbleDelegate::geometry(const Row &r, const QRect &rect) const
{
    Geometry g;
    const int left = rect.left() + horizontalMargin;
    const int width = rect.width() - 2 * horizontalMargin;
    int y = rect.top() + gap;
    const bool user = r.role == QLatin1String("user");
    const int pillWidth = user ? 64 : 100;
    // The user's pill is 64 px wide against the right edge, and the assistant's pill is 100 px
    // wide against the left edge.
    g.pill = QRect(user ? left + width - pillWidth : left, y, pillWidth, pillHeight);
    y += pillHeight;
    switch (r.display) {
    case ChatContent::Display::plainText:
    case ChatContent::Display::markdown:
        y += gap;
        g.box = QRect(left, y, width, textHeight(r) + 2 * textPadY);
        g.textOrigin = QPoint(left + textPadX, y + textPadY);
        y += g.box.height();
        break;
    case ChatContent::Display::writing:
    case ChatContent::Display::noAnswer: {
        y += gap;
        const int textWidth = r.display == ChatContent::Display::writing ? measures().writing : measures().noAnswer;
        // The writing box holds a 14 px spinner and a 6 px gap before its label, so its width is
        // 12 + 20 + label + 12. The no-answer box has no spinner.
        const int indicator = r.display == ChatContent::Display::writing ? 14 + 6 : 0;
        g.box = QRect(left, y, 12 + indicator + textWidth + 12, indicatorHeight);
        y += indicatorHeight;
        break;
    }
    case ChatContent::Display::nothing:
        break;
    }
    if (r.cutOff) {
        y += gap;
        g.cutOff = QRect(left + textPadX, y, width - 2 * textPadX, docHeight(r.cutOff.get()));
        y += g.cutOff.height();
    }
    if (!r.cards.empty()) {
        y += gap + 4;
        for (qsizetype i = 0; i < qsizetype(r.cards.size()); ++i) {
            const Card &card = r.cards.at(i);
            if (i > 0)
                y += 8;
            CardRects c;
            const int top = y;
            const int inner = left + cardPad;
            const int innerWidth = width - 2 * cardPad;
            // For a card with a 16 px removed document, no added document and no failure: 8 + 15 +
            // 6 + 6 + 24 + 6 + 6 + 22 + 8 = 101 px.
            y += cardPad;
            c.title = QRect(inner, y, innerWidth, 15);
            y += 15 + 6;
            const int changeTop = y;
            y += 6;
            if (card.removed) {
                c.removed = QRect(inner + 6, y, innerWidth - 12, docHeight(card.removed.get()) + 8);
                y += c.removed.height();
            }
            if (card.added) {
                if (card.removed)
                    y += 4;
                c.added = QRect(inner + 6, y, innerWidth - 12, docHeight(card.added.get()) + 8);
                y += c.added.height();
            }
            y += 6;
            c.change = QRect(inner, changeTop, innerWidth, y - changeTop);
            y += 6;
            const QSize acceptSize = measures().accept;
            c.accept = QRect(QPoint(inner, y), acceptSize);
            c.reject = QRect(QPoint(c.accept.right() + 1 + 8, y), measures().reject);
            c.status = QRect(inner, y, innerWidth, buttonHeight);
            y += buttonHeight;
            // A failure reported for the suggestion makes the card taller, and ensureLaidOut then
            // sees the height change.
            if (!m_proposals->failure(card.suggestion.id).isEmpty()) {
                y += 4;
                c.failure = QRect(inner, y, innerWidth, measures().failureHeight);
                y += c.failure.height();
            }
            y += cardPad;
            c.card = QRect(left, top, width, y - top);
            g.cards.append(c);
        }
    }
    g.bottom = y;
    return g;
}

// The colours one row is painted with.
struct ChatBubbleDelegate::Ink {
    QColor text;
    QColor secondary;
    QColor gold;
    bool dark = false;
};

void ChatBubbleDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // Painting lays the row out, which may start a background render for grown text.
    Row &r = row(index, m_width, option.palette, true);
    const Geometry g = geometry(r, QRect(option.rect.topLeft(), QSize(m_width, option.rect.height())));
    const Ink ink{option.palette.color(QPalette::WindowText), Color::secondary(option.palette), Color::accentGold(), r.dark};
    // What is drawn at all: the row, within the device and the painter's clip (the view paints
    // in bands); parts out of it are skipped, and a tall answer is mostly out of it.
    const QPaintDevice *device = painter->device();
    // The clip is the row limited to the device and to the painter's clip. Each part below is
    // drawn only if it intersects the clip.
    QRect clip = device ? option.rect.intersected(QRect(0, 0, device->width(), device->height())) : option.rect;
    if (painter->hasClipping())
        clip &= painter->clipBoundingRect().toAlignedRect();

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::TextAntialiasing);
    if (g.pill.intersects(clip))
        paintPill(painter, r, g, ink);
    if (g.box.intersects(clip))
        paintMessage(painter, r, g, ink, clip, option.state & QStyle::State_Selected ? &option.palette : nullptr);
    if (r.cutOff && g.cutOff.intersects(clip))
        drawDocument(painter, r.cutOff.get(), g.cutOff.topLeft(), red(ink.dark), clip);
    // Both vectors are bounded, so the loop never reads past either one.
    for (qsizetype i = 0; i < qsizetype(r.cards.size()) && i < g.cards.size(); ++i) {
        if (g.cards.at(i).card.intersects(clip))
            paintCard(painter, r.cards.at(i), g.cards.at(i), ink, clip);
    }
    painter->restore();
}

void ChatBubbleDelegate::paintPill(QPainter *painter, const Row &r, const Geometry &g, const Ink &ink) const
{
    const bool user = r.role == QLatin1String("user");
    const QRectF pill = g.pill;
    painter->setPen(Qt::NoPen);
    painter->setBrush(user ? alpha(ink.text, 0.06) : alpha(ink.gold, 0.08));
    painter->drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    // The avatar is a 20 px circle at the pill's inner end. The name's rectangle leaves 28 px for
    // it.
    const QRectF avatar = user ? QRectF(pill.right() - 22, pill.top() + 2, 20, 20) : QRectF(pill.left() + 2, pill.top() + 2, 20, 20);
    painter->setBrush(user ? alpha(ink.text, 0.12) : alpha(ink.gold, ink.dark ? 0.25 : 0.16));
    painter->drawEllipse(avatar);
    if (user) {
        painter->setPen(ink.secondary);
        painter->setFont(uiFont(10, QFont::Bold));
        painter->drawText(avatar, Qt::AlignCenter, QStringLiteral("U"));
        painter->setFont(uiFont(11, QFont::DemiBold));
        painter->drawText(QRectF(pill.left() + 8, pill.top(), pill.width() - 8 - 28, pill.height()),
                          Qt::AlignVCenter | Qt::AlignRight, tr("You"));
    } else {
        QFont mark = serifFont(12);
        mark.setWeight(QFont::DemiBold);
        painter->setPen(ink.gold);
        painter->setFont(mark);
        painter->drawText(avatar, Qt::AlignCenter, QStringLiteral("I"));
        painter->setFont(uiFont(11, QFont::DemiBold));
        painter->drawText(QRectF(avatar.right() + 6, pill.top(), pill.width() - 28 - 8, pill.height()),
                          Qt::AlignVCenter | Qt::AlignLeft, tr("Inkwright"));
    }
}

void ChatBubbleDelegate::paintMessage(QPainter *painter, const Row &r, const Geometry &g, const Ink &ink, const QRect &clip,
                                      const QPalette *selected) const
{
    switch (r.display) {
    case ChatContent::Display::plainText:
        roundedBox(painter, g.box, 14, alpha(ink.text, 0.05), alpha(ink.text, 0.10), clip);
        drawDocument(painter, r.text.get(), g.textOrigin, ink.text, clip, selected);
        break;
    case ChatContent::Display::markdown:
        roundedBox(painter, g.box, 14, alpha(ink.gold, ink.dark ? 0.08 : 0.06), alpha(ink.gold, 0.22), clip);
        for (const Piece &piece : r.pieces) {
            const QPoint origin = g.textOrigin + QPoint(0, piece.top);
            const int height = docHeight(piece.document.get());
            // A piece is drawn only if its vertical extent overlaps the clip, so a band of a tall
            // answer draws only its own pieces.
            if (origin.y() < clip.bottom() + 1 && origin.y() + height > clip.top())
                drawDocument(painter, piece.document.get(), origin, ink.text, clip, selected);
        }
        break;
    case ChatContent::Display::writing:
    case ChatContent::Display::noAnswer: {
        const bool writing = r.display == ChatContent::Display::writing;
        roundedBox(painter, g.box, 12, alpha(ink.gold, 0.06), alpha(ink.gold, 0.22), clip);
        int x = g.box.left() + 12;
        if (writing) {
            // A turning arc; the list repaints this row while an answer is awaited.
            const QRectF spin(x, g.box.center().y() - 6, 12, 12);
            // The angle advances one degree every 4 ms, so the arc makes a full turn every 1.44 s.
            // It moves only when the list repaints the row.
            const int angle = int((QDateTime::currentMSecsSinceEpoch() / 4) % 360);
            painter->setPen(QPen(alpha(ink.secondary, 0.35), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawEllipse(spin);
            painter->setPen(QPen(ink.secondary, 2, Qt::SolidLine, Qt::RoundCap));
            // Arc angles are given in sixteenths of a degree, and a negative start angle turns
            // clockwise. The arc spans 100 degrees.
            painter->drawArc(spin, -angle * 16, 100 * 16);
            x += 14 + 6;
        }
        painter->setPen(ink.secondary);
        painter->setFont(uiFont(12, QFont::Normal, true));
        painter->drawText(QRect(x, g.box.top(), g.box.right() - x, g.box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                          writing ? writingText() : noAnswerText());
        break;
    }
    case ChatContent::Display::nothing:
        break;
    }
}

void ChatBubbleDelegate::paintCard(QPainter *painter, const Card &card, const CardRects &c, const Ink &ink,
                                   const QRect &clip) const
{
    roundedBox(painter, c.card, 8, alpha(ink.text, 0.035), alpha(ink.text, 0.10), clip);
    painter->setPen(ink.secondary);
    painter->setFont(uiFont(11, QFont::Bold));
    painter->drawText(c.title, Qt::AlignLeft | Qt::AlignVCenter, tr("Proposed Change"));
    // A fixed translucent white on dark palettes and a fixed translucent black on light ones,
    // under the diff lines.
    roundedBox(painter, c.change, 6, ink.dark ? QColor(255, 255, 255, 10) : QColor(0, 0, 0, 8), Qt::transparent, clip);
    if (card.removed) {
        roundedBox(painter, c.removed, 4, alpha(red(ink.dark), 0.12), Qt::transparent, clip);
        drawDocument(painter, card.removed.get(), c.removed.topLeft() + QPoint(6, 4), red(ink.dark), clip);
    }
    if (card.added) {
        roundedBox(painter, c.added, 4, alpha(green(ink.dark), 0.12), Qt::transparent, clip);
        drawDocument(painter, card.added.get(), c.added.topLeft() + QPoint(6, 4), green(ink.dark), clip);
    }
    paintCardButtons(painter, card, c, ink);
    // The failure rectangle is non-empty only if geometry saw a failure for this suggestion.
    if (!c.failure.isEmpty()) {
        painter->setPen(red(ink.dark));
        painter->setFont(uiFont(11));
        painter->drawText(c.failure, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_proposals->failure(card.suggestion.id));
    }
}

void ChatBubbleDelegate::paintCardButtons(QPainter *painter, const Card &card, const CardRects &c, const Ink &ink) const
{
    // Accepted and rejected cards show a status line in place of the buttons. While a card is
    // applying, both buttons are dimmed and "Applying…" follows them.
    const ProposalController::CardState state = m_proposals->state(card.suggestion.id);
    if (state == ProposalController::CardState::accepted) {
        painter->setPen(green(ink.dark));
        painter->setFont(uiFont(11, QFont::Bold));
        painter->drawText(c.status, Qt::AlignLeft | Qt::AlignVCenter, tr("\u2713 Accepted"));
        return;
    }
    if (state == ProposalController::CardState::rejected) {
        painter->setPen(ink.secondary);
        painter->setFont(uiFont(11, QFont::Bold));
        painter->drawText(c.status, Qt::AlignLeft | Qt::AlignVCenter, tr("\u2715 Rejected"));
        return;
    }
    const bool busy = state == ProposalController::CardState::applying;
    painter->setPen(Qt::NoPen);
    painter->setBrush(busy ? alpha(green(ink.dark), 0.5) : green(ink.dark));
    painter->drawRoundedRect(QRectF(c.accept), 4, 4);
    painter->setBrush(alpha(ink.text, 0.08));
    painter->drawRoundedRect(QRectF(c.reject), 4, 4);
    painter->setFont(uiFont(11, QFont::DemiBold));
    painter->setPen(Qt::white);
    painter->drawText(c.accept, Qt::AlignCenter, acceptLabel());
    painter->setPen(busy ? alpha(ink.secondary, 0.5) : ink.secondary);
    painter->drawText(c.reject, Qt::AlignCenter, rejectLabel());
    if (busy) {
        painter->setPen(ink.secondary);
        painter->setFont(uiFont(11, QFont::Normal, true));
        painter->drawText(QRect(c.reject.right() + 10, c.status.top(), c.status.right() - c.reject.right() - 10, c.status.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, tr("Applying\u2026"));
    }
}

ChatBubbleDelegate::Hit ChatBubbleDelegate::hitTest(const QModelIndex &index, const QRect &rowRect, const QPoint &point,
                                                   const QPalette &palette) const
{
    Hit hit;
    Row &r = row(index, m_width, palette, true);
    const Geometry g = geometry(r, QRect(rowRect.topLeft(), QSize(m_width, rowRect.height())));
    // Only the piece whose rows contain the point is asked for an anchor, in that piece's own
    // coordinates. Without a link there, the search goes on to the cards.
    if (r.display == ChatContent::Display::markdown && g.box.contains(point)) {
        for (const Piece &piece : r.pieces) {
            const QPoint origin = g.textOrigin + QPoint(0, piece.top);
            if (point.y() >= origin.y() && point.y() < origin.y() + docHeight(piece.document.get())) {
                const QString href = piece.document->documentLayout()->anchorAt(QPointF(point - origin));
                if (!href.isEmpty()) {
                    hit.kind = Hit::Kind::link;
                    hit.href = href;
                    return hit;
                }
                break;
            }
        }
    }
    for (qsizetype i = 0; i < qsizetype(r.cards.size()) && i < g.cards.size(); ++i) {
        // Only pending cards respond to clicks. Accept is checked before Reject.
        if (m_proposals->state(r.cards.at(i).suggestion.id) != ProposalController::CardState::pending)
            continue;
        if (g.cards.at(i).accept.contains(point))
            hit.kind = Hit::Kind::accept;
        else if (g.cards.at(i).reject.contains(point))
            hit.kind = Hit::Kind::reject;
        else
            continue;
        hit.suggestion = r.cards.at(i).suggestion;
        return hit;
    }
    return hit;
}

QRect ChatBubbleDelegate::buttonRect(const QModelIndex &index, const QRect &rowRect, const QPalette &palette, int card,
                                     bool accept) const
{
    Row &r = row(index, m_width, palette, true);
    const Geometry g = geometry(r, QRect(rowRect.topLeft(), QSize(m_width, rowRect.height())));
    // An index outside the laid-out cards gives an empty rectangle.
    if (card < 0 || card >= g.cards.size())
        return {};
    return accept ? g.cards.at(card).accept : g.cards.at(card).reject;
}

QString ChatBubbleDelegate::cutOffNote(const QModelIndex &index, const QPalette &palette) const
{
    const Row &r = row(index, m_width, palette, true);
    // The plain text of the cut-off note, or an empty string when the row has none, as for user
    // rows or rows without a cut-off reason.
    return r.cutOff ? r.cutOff->toPlainText() : QString();
}

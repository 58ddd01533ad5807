#pragma once

#include "MarkdownRichTextCodec.h"

#include <QString>

class QTextDocument;

// Keeps the formatted editor's QTextDocument and the document's Markdown in step.
// Main thread only.
class FormattedDocumentBridge {
public:
    // One change of the Markdown: [position, position + removed) becomes inserted.
    struct MarkdownEdit {
        int position = 0;
        int removed = 0;
        QString inserted;
        bool isEmpty() const { return removed == 0 && inserted.isEmpty(); }
    };

    FormattedDocumentBridge(QTextDocument *document, const MarkdownRichTextCodec *codec);

    QTextDocument *document() const { return m_document; }
    const MarkdownRichTextCodec *codec() const { return m_codec; }
    // A new codec (font size or palette changed): restyles, never changes the Markdown.
    void setCodec(const MarkdownRichTextCodec *codec);

    // Replaces the whole content by markdown (a file opened or reloaded).
    void load(const QString &markdown);
    // The Markdown changed from outside (the raw editor, a reload): markdown is the whole new
    // text, in which [position, position + added) replaced removed characters.
    void applyExternalChange(const QString &markdown, int position, int removed, int added);
    // The user changed the QTextDocument (its contentsChange): the Markdown edit that follows.
    MarkdownEdit documentEdited(int position, int removed, int added);
    // The Markdown of the whole document as it stands.
    const QString &markdown() const { return m_markdown; }

    // Re-derives the presentation of the document; no undo step, no change of the Markdown.
    void restyle();
    // The Markdown of [start, start + length) of the QTextDocument, worked out when asked for.
    QString sourceText(int start, int length) const;

private:
    QTextDocument *m_document;
    const MarkdownRichTextCodec *m_codec;
    QString m_markdown;
};

#include "FormattedDocumentBridge.h"

#include "StyledTextDocument.h"

#include <QTextDocument>

// The whole-document path: every call re-parses or re-serialises all of the text.

FormattedDocumentBridge::FormattedDocumentBridge(QTextDocument *document, const MarkdownRichTextCodec *codec)
    : m_document(document)
    , m_codec(codec)
{
}

void FormattedDocumentBridge::setCodec(const MarkdownRichTextCodec *codec)
{
    m_codec = codec;
    restyle();
}

void FormattedDocumentBridge::load(const QString &markdown)
{
    m_markdown = markdown;
    StyledTextDocument::load(m_document, m_codec->parseMarkdown(markdown));
}

void FormattedDocumentBridge::applyExternalChange(const QString &markdown, int, int, int)
{
    load(markdown);
}

FormattedDocumentBridge::MarkdownEdit FormattedDocumentBridge::documentEdited(int, int, int)
{
    const QString next = StyledTextDocument::serializeMarkdown(*m_codec, m_document);
    const qsizetype oldSize = m_markdown.size();
    const qsizetype newSize = next.size();
    const qsizetype common = std::min(oldSize, newSize);
    qsizetype prefix = 0;
    while (prefix < common && m_markdown.at(prefix) == next.at(prefix))
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < common - prefix && m_markdown.at(oldSize - 1 - suffix) == next.at(newSize - 1 - suffix))
        ++suffix;
    MarkdownEdit edit{int(prefix), int(oldSize - prefix - suffix), next.mid(prefix, newSize - prefix - suffix)};
    m_markdown = next;
    return edit;
}

void FormattedDocumentBridge::restyle()
{
    StyledTextDocument::restyle(m_document, *m_codec);
}

QString FormattedDocumentBridge::sourceText(int start, int length) const
{
    return StyledTextDocument::inlineMarkdown(*m_codec, m_document, start, length);
}

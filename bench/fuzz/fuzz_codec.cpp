// libFuzzer target for the Markdown codec: parsing must never crash or hang, writing what was
// parsed must be a fixed point (write(parse(write(parse(x)))) == write(parse(x))), what the
// formatted editor saves must be a fixed point that keeps cmark-gfm's meaning, and the
// QTextDocument bridge must give back the styled text it was loaded with.
#include "Markdown/MarkdownRichTextCodec.h"
#include "Markdown/MarkdownSourceMap.h"
#include "Markdown/StyledTextDocument.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_codec";
    static char *argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
    return 0;
}

static void fail(const char *what, const QString &a, const QString &b)
{
    // Written whole: the texts may hold NUL characters.
    const QByteArray first = a.toUtf8(), second = b.toUtf8();
    std::fprintf(stderr, "%s\n--- first\n", what);
    std::fwrite(first.constData(), 1, size_t(first.size()), stderr);
    std::fprintf(stderr, "\n--- second\n");
    std::fwrite(second.constData(), 1, size_t(second.size()), stderr);
    std::fprintf(stderr, "\n---\n");
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const MarkdownRichTextCodec codec(17);
    const QString markdown = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const StyledText styled = codec.parseMarkdown(markdown);
    const QString first = codec.serializeMarkdown(styled);
    const QString second = codec.serializeMarkdown(codec.parseMarkdown(first));
    if (first != second)
        fail("write(parse(x)) is not a fixed point", first, second);

    // Every selection's inline Markdown and every checklist click must be safe.
    for (int i = 0; i <= styled.length(); i += 7)
        (void)codec.inlineMarkdown(styled, i, 11);
    StyledText toggled = styled;
    for (int i = 0; i < toggled.length() && i < 64; ++i)
        (void)codec.toggleTask(i, toggled);
    (void)codec.serializeMarkdown(toggled);

    // What the formatted editor saves (md-roundtrip) is a fixed point too, and keeps the meaning.
    if (size <= 2048) {
        const QString saved = MarkdownSourceMap::roundTrip(markdown, codec);
        const QString again = MarkdownSourceMap::roundTrip(saved, codec);
        if (saved != again)
            fail("the saved Markdown is not a fixed point", saved, again);
        if (MarkdownSourceMap::renderedMeaning(saved) != MarkdownSourceMap::renderedMeaning(markdown))
            fail("the saved Markdown means something else", markdown, saved);
    }

    if (size <= 512) {
        QTextDocument document;
        StyledTextDocument::load(&document, styled);
        if (!(StyledTextDocument::read(&document) == styled))
            fail("QTextDocument bridge changed the styled text", styled.text(), StyledTextDocument::read(&document).text());
        const QString viaDocument = StyledTextDocument::serializeMarkdown(codec, &document);
        if (viaDocument != first)
            fail("Markdown written from the document differs", first, viaDocument);
    }
    return 0;
}

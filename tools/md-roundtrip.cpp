// Reads Markdown on standard input and writes what the formatted editor saves for it once anything
// in it was edited: the parts that the codec represents in the codec's form, the others as they
// stand. Exit status 1 when the input is not valid UTF-8.
#include "Markdown/MarkdownRichTextCodec.h"
#include "Markdown/MarkdownSourceMap.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cstdio>
#include <unistd.h>

int main()
{
    QByteArray input;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0) {
            std::perror("md-roundtrip: reading standard input");
            return 1;
        }
        if (n == 0)
            break;
        input.append(buffer, n);
    }
    const bool hadBom = input.startsWith("\xEF\xBB\xBF");
    if (hadBom)
        input.remove(0, 3);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString markdown = decoder.decode(input);
    if (decoder.hasError()) {
        std::fputs("md-roundtrip: standard input is not valid UTF-8\n", stderr);
        return 1;
    }
    const MarkdownRichTextCodec codec(17);
    QByteArray output = MarkdownSourceMap::roundTrip(markdown, codec).toUtf8();
    if (hadBom)
        output.prepend("\xEF\xBB\xBF");
    if (std::fwrite(output.constData(), 1, size_t(output.size()), stdout) != size_t(output.size())
        || std::fflush(stdout) != 0) {
        std::perror("md-roundtrip: writing standard output");
        return 1;
    }
    return 0;
}

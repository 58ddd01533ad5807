#pragma once

#include <QString>

// A document that mixes every construct the formatted editor shows, repeated to at least bytes
// characters. withImage: an image line in each repeat (one bench keeps images out of its timing).
inline QString mixedMarkdown(qsizetype bytes, bool withImage = true)
{
    const QString unit = QStringLiteral(
        "# Chapter heading\n\n"
        "A paragraph with **bold**, *italic*, `inline code` and a [link](https://example.org). "
        "It goes on for a while so that lines wrap in the editor window like real prose does.\n\n"
        "## Section\n\n"
        "- first bullet\n- second bullet with *emphasis*\n\n"
        "1. one\n2. two\n3. three\n\n"
        "- [ ] open task\n- [x] done task\n\n"
        "> A quote that spans a line\n> and another.\n\n"
        "```\nint main() { return 0; }\n```\n\n"
        "| Name | Value |\n| --- | --- |\n| alpha | 1 |\n| beta | 2 |\n\n"
        "---\n\n")
        + (withImage ? QStringLiteral("![diagram](img.png)\n\n") : QString())
        + QStringLiteral(
            "Release notes\n-------------\n\n"
            "- **Editor**\n  - nested item with *emphasis*, `code` and a [link](https://example.org)\n"
            "    1. deeper still\n\n");
    QString out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes)
        out += unit;
    return out;
}

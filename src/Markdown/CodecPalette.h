#pragma once

#include <QColor>
#include <QPalette>

// The colour roles that the style pass paints with. They follow the application's light or dark
// palette; the marker colour is fixed.
struct CodecPalette {
    QColor text;              // ordinary text
    QColor secondaryLabel;    // quotes, image placeholders, done tasks
    QColor quaternaryLabel;   // inline code background
    QColor orange;            // inline code text
    QColor link;              // link text
    QColor controlBackground; // image placeholder background
    QColor marker;            // generated list and checklist markers

    static CodecPalette light();
    static CodecPalette dark();
    // Roles taken from a widget palette (text, base and link colours; dark when its window is).
    static CodecPalette fromPalette(const QPalette &palette);
    // The running application's palette, or the light one when there is no GUI application.
    static CodecPalette current();

    friend bool operator==(const CodecPalette &, const CodecPalette &) = default;
};

#pragma once

#include <QColor>

// The toolkit draws a placeholder in the field's text colour at half strength, which on a white
// field cannot reach the 4.5:1 contrast that text needs. This gives the faintest mix of the text
// colour over the field's background that still reaches it.
QColor readable_placeholder(const QColor &text, const QColor &background);

// WCAG 2 contrast ratio of two opaque colours, from 1 to 21.
double contrast_ratio(const QColor &a, const QColor &b);

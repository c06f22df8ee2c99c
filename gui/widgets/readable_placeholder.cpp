/*
 * Finds how faint a placeholder may be and still be read: the text colour's share over the
 * background rises from half in steps of 2 % until the WCAG contrast suffices.
 */
#include "gui/widgets/readable_placeholder.h"

#include <algorithm>
#include <cmath>

namespace {

double relative_luminance(const QColor &colour)
{
    // Undoes the sRGB transfer curve, because luminance is a weighted sum of linear light, not of
    // stored channel values.
    auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

QColor mix(const QColor &top, const QColor &bottom, double share)
{
    return QColor::fromRgbF(float(top.redF() * share + bottom.redF() * (1 - share)),
                            float(top.greenF() * share + bottom.greenF() * (1 - share)),
                            float(top.blueF() * share + bottom.blueF() * (1 - share)));
}

} // namespace

double contrast_ratio(const QColor &a, const QColor &b)
{
    const double la = relative_luminance(a), lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readable_placeholder(const QColor &text, const QColor &background)
{
    // A little above the threshold, so rounding to 8-bit channels never drops below it.
    for (int percent = 50; percent < 100; percent += 2) {
        const QColor candidate = mix(text, background, percent / 100.0);
        if (contrast_ratio(candidate, background) >= 4.6) return candidate;
    }
    // Even a share of 98 % was too faint, so the text colour goes back unmixed, whatever contrast
    // it has.
    return text;
}

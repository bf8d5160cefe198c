/*
 * Creates the styled widgets and icons the views share. Text sizes are derived from the
 * application font, and the divider and checkbox take colours from the application palette, so
 * both follow the desktop's settings at the time they are created. The widget functions return a
 * new object owned by the given parent; without one, the caller must place it in a layout or
 * otherwise take ownership.
 */
#include "app/ui_style.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSvgRenderer>

namespace corvane::ui {

QFont font(TextStyle style) {
    QFont f = QApplication::font();
    // pointSizeF is -1 for a font sized in pixels, so 10 stands in as the base. From a base of 10,
    // headline is 11, caption 9, caption2 8.2 and title3 15.
    const double base = f.pointSizeF() > 0 ? f.pointSizeF() : 10;
    switch (style) {
        case TextStyle::body: break;
        case TextStyle::headline:
            f.setPointSizeF(base + 1);
            f.setBold(true);
            break;
        case TextStyle::callout: f.setPointSizeF(base); break;
        case TextStyle::caption: f.setPointSizeF(base * 0.9); break;
        case TextStyle::caption2: f.setPointSizeF(base * 0.82); break;
        case TextStyle::title3:
            f.setPointSizeF(base * 1.5);
            f.setBold(true);
            break;
    }
    return f;
}

// Inserts a break point after each listed separator and after 24 characters without one.
// "/usr/lib" can break after either slash, and a run of 30 letters gets one break after the 24th.
// Whitespace resets the count, since a label can already wrap there. The added characters are
// invisible but stay in the string, so the result is for display and no longer equals the original
// path.
QString breakable(const QString& text) {
    static const QChar zeroWidthSpace(0x200B);
    QString out;
    out.reserve(text.size() + text.size() / 8);
    int run = 0;
    for (const QChar c : text) {
        out += c;
        if (c.isSpace()) {
            run = 0;
            continue;
        }
        ++run;
        if (c == '/' || c == '-' || c == '_' || c == '.' || c == ':' || c == '?' || c == '&' || run >= 24) {
            out += zeroWidthSpace;
            run = 0;
        }
    }
    return out;
}

QLabel* label(const std::string& text, TextStyle style, std::optional<QColor> color, bool wrap, QWidget* parent) {
    const QString qtext = QString::fromStdString(text);
    auto* l = new QLabel(wrap ? breakable(qtext) : qtext, parent);
    // Plain text stops Qt from reading markup in the string: "<b>" is shown as typed. Only the
    // text given here passes through breakable; text set on the label later does not.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font(style));
    l->setWordWrap(wrap);
    if (color) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, *color);
        l->setPalette(p);
    }
    return l;
}

QPushButton* button(const QString& text, TextStyle style, bool prominent, QWidget* parent) {
    // A single & would mark a keyboard shortcut and vanish.
    auto* b = new QPushButton(QString(text).replace('&', "&&"), parent);
    b->setFont(font(style));
    // Keeps the Enter key in a dialog from pressing this button merely because it has focus.
    b->setAutoDefault(false);
    if (prominent) {
        b->setProperty("prominent", true);
        b->setStyleSheet(
            "QPushButton { background: #2f6fd6; color: white; border: none; border-radius: 5px; padding: 4px 12px; }"
            "QPushButton:pressed { background: #2659ad; }"
            "QPushButton:disabled { background: #9bb7e6; color: #eef3fb; }");
    }
    return b;
}

QProgressBar* progress(int width, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName("progress");
    // An equal minimum and maximum puts the bar in Qt's busy mode, which shows activity without a
    // percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    // A width of 220 gives a bar 8 high; the default 36 gives 6.
    bar->setFixedSize(width, width > 60 ? 8 : 6);
    return bar;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    // The text colour, faint: a hairline on light and dark palettes alike.
    QPalette p = line->palette();
    QColor colour = QApplication::palette().color(QPalette::WindowText);
    colour.setAlpha(50);
    p.setColor(QPalette::WindowText, colour);
    line->setPalette(p);
    return line;
}

QCheckBox* checkBox(const QString& text, TextStyle style, QWidget* parent) {
    auto* box = new QCheckBox(text, parent);
    box->setFont(font(style));
    const QPalette palette = QApplication::palette();
    QColor edge = palette.color(QPalette::WindowText);
    edge.setAlpha(140);
    QColor faint = edge;
    faint.setAlpha(60);
    // Writes the alpha out as well, because QColor::name() returns only the RGB part and the edge
    // would lose its translucency. A black edge becomes rgba(0,0,0,140).
    const auto css = [](const QColor& c) {
        return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
    };
    // Styling the indicator replaces the native drawing, so the checked and disabled looks have to
    // be given here too.
    box->setStyleSheet(QString("QCheckBox::indicator { width: 12px; height: 12px; border: 1px solid %1; "
                               "border-radius: 3px; background: %2; }"
                               "QCheckBox::indicator:checked { background: #2f6fd6; border-color: #2f6fd6; "
                               "image: url(:/corvane/check-mark.svg); }"
                               "QCheckBox::indicator:disabled { border-color: %3; }")
                           .arg(css(edge), palette.color(QPalette::Base).name(), css(faint)));
    return box;
}

QIcon icon(const QString& name, int pixels, std::optional<QColor> color) {
    QSvgRenderer renderer(QString(":/corvane/%1.svg").arg(name));
    QIcon result;
    // Two sizes are drawn so the icon stays sharp on high-density screens: for 40 pixels, one
    // pixmap of 40 and one of 80 with a ratio of 2, both shown at 40.
    for (const int scale : {1, 2}) {
        QPixmap pixmap(pixels * scale, pixels * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        if (color) {
            // SourceIn keeps the transparency of the drawn shape and replaces its colour, so only
            // the artwork is tinted, not the square around it.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(pixmap.rect(), *color);
        }
        // The painter must finish before the pixmap is changed and stored. The ratio is set after
        // drawing, so the drawing above works in real pixels.
        painter.end();
        pixmap.setDevicePixelRatio(scale);
        result.addPixmap(pixmap);
    }
    return result;
}

}  // namespace corvane::ui

// The panel's and the first-sync window's text styles, colours and small
// pieces (labels, buttons, dividers, progress indicators, icons), so both
// views look alike. Sizes follow the application font.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QProgressBar;
class QCheckBox;
class QFrame;
class QWidget;

namespace corvane::ui {

enum class TextStyle { body, headline, callout, caption, caption2, title3 };

QFont font(TextStyle style);

inline const QColor secondary{0x86, 0x86, 0x8b};
inline const QColor green{0x2f, 0xa8, 0x4f};
inline const QColor orange{0xd9, 0x7a, 0x1a};
inline const QColor red{0xd1, 0x3b, 0x3b};

// A label in `style`, in `color` when given. Wrapping labels break long words
// (paths, links) too, so nothing runs past the panel's edge.
QLabel* label(const std::string& text, TextStyle style, std::optional<QColor> color = std::nullopt, bool wrap = false,
              QWidget* parent = nullptr);
QPushButton* button(const QString& text, TextStyle style, bool prominent = false, QWidget* parent = nullptr);
// An indeterminate progress indicator; `width` for a bar, else a small one.
QProgressBar* progress(int width = 36, QWidget* parent = nullptr);
QFrame* divider(QWidget* parent = nullptr);
// A checkbox whose box is drawn from the palette: an edge in the text
// colour, so it shows on light and dark windows alike.
QCheckBox* checkBox(const QString& text, TextStyle style, QWidget* parent = nullptr);

// `text` with zero-width spaces after path separators and inside long runs,
// so a word-wrapped label can break a long path or link.
QString breakable(const QString& text);

// The application's artwork (Qt resources ":/corvane/<name>.svg"), drawn
// at `pixels` square in `color` when given (the sheet icons are black
// masks).
QIcon icon(const QString& name, int pixels, std::optional<QColor> color = std::nullopt);

}  // namespace corvane::ui

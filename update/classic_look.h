// The classic Windows look of the update window on every platform: style, palette, the form's
// font and its substitutes, the block progress bar, and the program's icon.
#pragma once

#include <QFont>
#include <QIcon>

class QColor;
class QLineEdit;
class QObject;
class QPlainTextEdit;
class QStyle;

// What every run sets on the application before the window is created: the classic Windows
// style and palette, and the 宋体 font mapped to an installed CJK font.
void applyClassicLook();

// The face and size that the form names (宋体, 12 px).
QFont formFont();

// The style of prgGress: a row of separate blocks rather than one smooth bar. Owned by `parent`.
QStyle* blockProgressStyle(QObject* parent);

// The step lines' and the log's flat box: a one-pixel black border around a face of one colour.
// A line edit takes `style` for it (flatBoxStyle, owned by `parent`), which draws it so.
QStyle* flatBoxStyle(QObject* parent);
void setFlatBox(QLineEdit* line, const QColor& face, QStyle* style);
void setFlatBox(QPlainTextEdit* text, const QColor& face);

// The icon of the window and the application: a globe with a lightning bolt.
QIcon programIcon();

// Makes the banner and the icons (resources of a static library) available; safe to repeat.
void initUpdateResources();

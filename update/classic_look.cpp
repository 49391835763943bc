// The classic Windows look of the update window: style and palette, the form's font, the block
// progress bar, the program's icon.
#include "update/classic_look.h"

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionProgressBar>

void initUpdateResources()
{
    // The resources live in a static library; without this nothing would pull them into the
    // program.
    Q_INIT_RESOURCE(update);
}

namespace {

// The face that the form names; machines without it get the nearest installed CJK font.
const char kFormFontFamily[] = "宋体";
constexpr int kFormFontPixels = 12;

// The classic progress bar: a row of separate blocks rather than one smooth bar, as the Windows
// style of this Qt draws it.
class BlockProgressStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
        const QWidget* widget) const override
    {
        const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
        if (element != CE_ProgressBarContents || !bar || bar->maximum <= bar->minimum) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        const QRect area = option->rect.adjusted(2, 2, -2, -2);
        const qint64 span = qint64(bar->maximum) - bar->minimum;
        const qint64 done = qBound<qint64>(0, qint64(bar->progress) - bar->minimum, span);
        const int filled = int(area.width() * done / span);
        const int gap = 2;
        const int block = qMax(2, area.height() * 2 / 3);
        painter->save();
        painter->setClipRect(area);
        // Blocks up to the filled width, the last one partly shown, so a full bar is full.
        for (int x = 0; x < filled; x += block + gap)
            painter->fillRect(
                QRect(area.left() + x, area.top(), qMin(block, area.width() - x), area.height()),
                option->palette.brush(QPalette::Highlight));
        painter->restore();
    }
};

// A line edit drawn as a flat box: a one-pixel black border around its face (the palette's Base),
// as the form's step lines are, in place of the style's sunken panel.
class FlatBoxStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
        const QWidget* widget) const override
    {
        if (element != PE_PanelLineEdit && element != PE_FrameLineEdit) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        painter->save();
        if (element == PE_PanelLineEdit)
            painter->fillRect(option->rect, option->palette.brush(QPalette::Base));
        painter->setPen(QColor(0, 0, 0));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }

    int pixelMetric(
        PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (metric == PM_DefaultFrameWidth)
            return 1;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

QPalette withFace(QPalette palette, const QColor& face)
{
    for (int group = 0; group < QPalette::NColorGroups; ++group)
        palette.setColor(QPalette::ColorGroup(group), QPalette::Base, face);
    return palette;
}

} // namespace

void setFlatBox(QLineEdit* line, const QColor& face, QStyle* style)
{
    line->setStyle(style);
    line->setPalette(withFace(line->palette(), face));
}

void setFlatBox(QPlainTextEdit* text, const QColor& face)
{
    text->setFrameShape(QFrame::Box);
    text->setFrameShadow(QFrame::Plain);
    text->setLineWidth(1);
    QPalette palette = withFace(text->palette(), face);
    for (int group = 0; group < QPalette::NColorGroups; ++group)
        palette.setColor(QPalette::ColorGroup(group), QPalette::WindowText, QColor(0, 0, 0));
    text->setPalette(palette);
}

QStyle* flatBoxStyle(QObject* parent)
{
    auto* style = new FlatBoxStyle();
    style->setParent(parent);
    return style;
}

void applyClassicLook()
{
    QFont::insertSubstitution(
        QString::fromUtf8(kFormFontFamily), QStringLiteral("WenQuanYi Micro Hei"));
    QFont::insertSubstitution(QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei"));
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) {
        QApplication::setStyle(style);
        // Qt fills every colour that a palette does not mark as set from the platform theme;
        // marking them all keeps the classic colours (navy highlight, grey faces) everywhere.
        QPalette classic = style->standardPalette();
        for (int group = 0; group < QPalette::NColorGroups; ++group)
            for (int role = 0; role < QPalette::NColorRoles; ++role) {
                const auto g = QPalette::ColorGroup(group);
                const auto r = QPalette::ColorRole(role);
                classic.setBrush(g, r, classic.brush(g, r));
            }
        QApplication::setPalette(classic);
    }
}

QFont formFont()
{
    QFont font(QString::fromUtf8(kFormFontFamily));
    font.setPixelSize(kFormFontPixels);
    return font;
}

QStyle* blockProgressStyle(QObject* parent)
{
    auto* style = new BlockProgressStyle();
    style->setParent(parent);
    return style;
}

QIcon programIcon()
{
    initUpdateResources();
    QIcon icon;
    for (int size : { 16, 24, 32, 48, 64, 72, 96, 128 })
        icon.addFile(QStringLiteral(":/update/updater_%1.png").arg(size), QSize(size, size));
    return icon;
}

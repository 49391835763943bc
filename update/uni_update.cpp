// The update window: builds the form, answers the user (buttons, close box, the close question)
// and carries out what the run's logic asks of the window.
#include "update/uni_update.h"

#include "ui_uni_update.h"
#include "update/classic_look.h"
#include "update/system_services.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <limits>

namespace {

const char kTagProperty[] = "tag";
const char kHotProperty[] = "hot";
constexpr int kFinishedTag = 100;
constexpr int kTimer1Interval = 100;

// The window's message box. A question box (answerOnly) ignores Escape and every request to close
// it, so only a button answers it.
class MessageBoxForm : public QMessageBox {
public:
    MessageBoxForm(Icon icon, const QString& title, const QString& text, QWidget* parent)
        : QMessageBox(icon, title, text, QMessageBox::NoButton, parent)
    {
    }

    void setAnswerOnly(bool answerOnly)
    {
        m_answerOnly = answerOnly;
        if (answerOnly)
            setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
                & ~Qt::WindowCloseButtonHint);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (m_answerOnly && event->matches(QKeySequence::Cancel)) {
            event->accept();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }

    void closeEvent(QCloseEvent* event) override
    {
        if (m_answerOnly) {
            event->ignore();
            return;
        }
        QMessageBox::closeEvent(event);
    }

private:
    bool m_answerOnly = false;
};

} // namespace

Tfrm_update::Tfrm_update(
    const ConnectionSettings& settings, SessionServices services, QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::Tfrm_update>())
    , m_session(*this, std::move(services))
{
    initUpdateResources();
    // A fixed dialog frame with the system menu and the close box only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(formFont());
    ui->setupUi(this);
    setFixedSize(size());
    setWindowIcon(programIcon());

    Timer1.setSingleShot(true);
    Timer1.setInterval(kTimer1Interval);
    connect(&Timer1, &QTimer::timeout, this, [this] { m_session.Timer1Timer(); });
    connect(ui->btn_Next, &QPushButton::clicked, this, [this] { btn_NextClick(); });
    connect(ui->btn_Finish, &QPushButton::clicked, this, [this] { btn_FinishClick(); });

    ui->prgGress->setStyle(blockProgressStyle(this));
    // The step lines and the log: flat boxes with a one-pixel black border, cream faces.
    QStyle* flatBox = flatBoxStyle(this);
    for (QLineEdit* line : { ui->edt_Online, ui->edt_ConnFtp, ui->edt_DWVerFile, ui->edt_DOWFile })
        setFlatBox(line, QColor(255, 244, 217), flatBox);
    setFlatBox(ui->mem_DowLog, QColor(255, 251, 240));
    // The log is read-only; an undo history would keep every line it ever held (and every line
    // cut from it) for nothing.
    ui->mem_DowLog->setUndoRedoEnabled(false);

    for (QPushButton* button : { ui->btn_Next, ui->btn_Finish }) {
        button->setAttribute(Qt::WA_Hover);
        button->installEventFilter(this);
    }
    // Every other control is disabled or hidden when the window opens.
    ui->btn_Finish->setFocus(Qt::OtherFocusReason);
    centreOnDesktop();

    m_session.FormCreate(settings);
}

Tfrm_update::~Tfrm_update() = default;

void Tfrm_update::centreOnDesktop()
{
    const QScreen* desktop = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!desktop)
        return;
    const QRect area = desktop->virtualGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
}

void Tfrm_update::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_shown)
        return;
    m_shown = true;
    // Qt sends the first show event before the window is mapped, so the show step and its
    // boxes run while the window itself is not yet on screen.
    m_session.FormShow(m_appPath.isEmpty() ? programFolder() : m_appPath);
}

void Tfrm_update::closeEvent(QCloseEvent* event)
{
    // Once the end has been requested the window goes without the question.
    if (!m_session.endRequested() && !m_session.FormCloseQuery()) {
        event->ignore();
        return;
    }
    // Accepting only hides the window: a pass running beneath this handler still uses it.
    event->accept();
    m_session.requestEnd();
}

void Tfrm_update::keyPressEvent(QKeyEvent* event)
{
    // As in a Windows dialog, a button's accelerator letter alone works while a button (which
    // takes no typed text) has the focus; with Alt it works everywhere through Qt's mnemonics.
    if (event->modifiers() == Qt::NoModifier && qobject_cast<QPushButton*>(focusWidget())) {
        for (QPushButton* button : { ui->btn_Next, ui->btn_Finish }) {
            const QKeySequence mnemonic = QKeySequence::mnemonic(button->text());
            if (button->isEnabled() && !mnemonic.isEmpty()
                && mnemonic == QKeySequence(int(Qt::AltModifier) | event->key())) {
                button->animateClick();
                return;
            }
        }
    }
    QWidget::keyPressEvent(event);
}

bool Tfrm_update::eventFilter(QObject* watched, QEvent* event)
{
    // Hot-tracking: an enabled button is highlighted while the mouse is over it.
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        const bool hot = event->type() == QEvent::Enter && button->isEnabled();
        button->setProperty(kHotProperty, hot);
        if (hot) {
            QPalette palette = QApplication::palette(button);
            palette.setColor(QPalette::Button, palette.color(QPalette::Button).lighter(112));
            button->setPalette(palette);
        } else {
            button->setPalette(QPalette());
        }
    }
    return QWidget::eventFilter(watched, event);
}

void Tfrm_update::btn_NextClick()
{
    if (ui->btn_Next->isEnabled() && ui->btn_Next->property(kTagProperty).toInt() == kFinishedTag)
        close();
}

void Tfrm_update::btn_FinishClick()
{
    close();
}

QLineEdit* Tfrm_update::stepLine(StepLine line) const
{
    switch (line) {
    case StepLine::Online:
        return ui->edt_Online;
    case StepLine::ConnFtp:
        return ui->edt_ConnFtp;
    case StepLine::DWVerFile:
        return ui->edt_DWVerFile;
    case StepLine::DOWFile:
        return ui->edt_DOWFile;
    }
    return ui->edt_Online;
}

void Tfrm_update::enableStep(StepLine line)
{
    stepLine(line)->setEnabled(true);
}

void Tfrm_update::showLogArea()
{
    ui->lblMSG->setVisible(true);
    ui->prgGress->setVisible(true);
    ui->mem_DowLog->setVisible(true);
}

void Tfrm_update::repaintNow()
{
    flushLog();
    repaint();
}

void Tfrm_update::handleEvents(EventTurn /*turn*/)
{
    flushLog();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void Tfrm_update::appendLog(const QString& line)
{
    if (m_pendingLog.empty() && m_logLinesThisTurn < kLogLinesBetweenTurns) {
        ++m_logLinesThisTurn;
        writeLog(line, false);
        return;
    }
    // Written at the latest when the event loop next runs.
    if (m_pendingLog.empty())
        QTimer::singleShot(0, this, [this] { flushLog(); });
    m_pendingLog.push_back(line);
    if (m_pendingLog.size() > std::size_t(kLogLinesKept)) {
        m_pendingLog.pop_front();
        m_pendingLogCut = true;
    }
}

void Tfrm_update::flushLog()
{
    m_logLinesThisTurn = 0;
    if (m_pendingLog.empty())
        return;
    QStringList lines;
    lines.reserve(qsizetype(m_pendingLog.size()));
    for (QString& line : m_pendingLog)
        lines << std::move(line);
    m_pendingLog.clear();
    // Lines were dropped between those shown and those waiting: the older ones go too, so that
    // the log never skips lines in its middle.
    writeLog(lines.join(QLatin1Char('\n')), m_pendingLogCut);
    m_pendingLogCut = false;
}

void Tfrm_update::writeLog(const QString& lines, bool replaceTail)
{
    QPlainTextEdit* log = ui->mem_DowLog;
    const QTextDocument* document = log->document();
    if (replaceTail && log->blockCount() > kLogHeadingLines) {
        QTextCursor cut(document->findBlockByNumber(kLogHeadingLines - 1));
        cut.movePosition(QTextCursor::EndOfBlock);
        cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    log->appendPlainText(lines);
    // Not QPlainTextEdit's own block limit: it would drop the heading first.
    const int excess = log->blockCount() - kLogHeadingLines - kLogLinesKept;
    if (excess >= kLogTrimLines) {
        QTextCursor cut(document->findBlockByNumber(kLogHeadingLines));
        cut.setPosition(document->findBlockByNumber(kLogHeadingLines + excess).position(),
            QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    // The log has no scroll bars to show it, but it still scrolls to its newest line.
    QScrollBar* bar = log->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void Tfrm_update::setProgressMaximum(quint32 maximum)
{
    m_progressMaximum = maximum;
    m_progressShift = 0;
    while ((maximum >> m_progressShift) > quint32(std::numeric_limits<int>::max()))
        ++m_progressShift;
    // A range of 0 to 0 would make Qt draw a busy bar; 0 to 1 draws the same empty bar.
    const int top = maximum == 0 ? 1 : int(maximum >> m_progressShift);
    ui->prgGress->setRange(0, top);
    ui->prgGress->setValue(0);
}

void Tfrm_update::setProgressPosition(qint64 position)
{
    // QProgressBar ignores values outside its range; the bar clamps instead.
    const qint64 clamped = qBound<qint64>(0, position, m_progressMaximum);
    int value = int(clamped >> m_progressShift);
    if (m_progressMaximum == 0 && position > 0)
        value = 1;
    ui->prgGress->setValue(value);
}

void Tfrm_update::markFinished()
{
    flushLog();
    ui->btn_Next->setText(QStringLiteral("完成(&F)"));
    ui->btn_Next->setEnabled(true);
    ui->btn_Next->setProperty(kTagProperty, kFinishedTag);
}

MessageAnswer Tfrm_update::messageBox(MessageId id, const QString& argument)
{
    flushLog();
    if (m_messageAnswerer)
        return m_messageAnswerer(id, argument);

    const auto [title, text, icon, buttons] = messageBoxText(id, argument);
    QMessageBox::Icon boxIcon = QMessageBox::Information;
    if (icon == MessageIcon::Error)
        boxIcon = QMessageBox::Critical;
    else if (icon == MessageIcon::Question)
        boxIcon = QMessageBox::Question;
    MessageBoxForm box(boxIcon, title, text, this);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    if (buttons == MessageButtons::YesNo) {
        // A question answers only 是 or 否 (Return takes the default), as the platform's own
        // Yes/No boxes do: Escape and the close button do nothing, and there is no close button.
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setAnswerOnly(true);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Ok);
    }
    const int answer = box.exec();
    if (buttons == MessageButtons::Ok)
        return MessageAnswer::Ok;
    // Only an explicit No refuses.
    return answer == QMessageBox::No ? MessageAnswer::No : MessageAnswer::Yes;
}

void Tfrm_update::armTimer()
{
    Timer1.start();
}

void Tfrm_update::quitApplication()
{
    if (m_quitRequested)
        return;
    m_quitRequested = true;
    if (m_quitHook) {
        m_quitHook();
        return;
    }
    // quit() would ask the close question again, and exit() before the loop runs is ignored:
    // queue exit() for when the event loop next takes control.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

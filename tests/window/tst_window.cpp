// The update window offscreen: its layout against the form's tables, its colours and keys, the
// show step with every message box, and the close question with what a confirmed leave releases.
#include "compat/qt_compat.h"
#include "fixtures/ado_list.h"
#include "fixtures/box_lines.h"
#include "fixtures/fake_services.h"
#include "fixtures/ftp_fixture.h"
#include "fixtures/process_handles.h"
#include "fixtures/program_folder.h"
#include "fixtures/test_files.h"
#include "fixtures/walk_lines.h"
#include "update/classic_look.h"
#include "update/uni_update.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <functional>

Q_DECLARE_METATYPE(MessageAnswer)
Q_DECLARE_METATYPE(MessageId)

namespace {

struct BoxCall {
    MessageId id;
    QString argument;
};

// The table of a program folder that has installed one file.
const QString kOneRecord
    = QStringLiteral("INSERT INTO updates VALUES ('a.exe', '1.0', 3, '2024-05-01 10:00:00')");

// The window with its OS services faked and its message boxes answered from a script.
class WindowFixture {
public:
    explicit WindowFixture(
        const QString& appPath, quintptr foundWindow = 0, ConnectionSettings settings = {})
    {
        fake.online = false;
        fake.tempDir = QDir::tempPath() + QLatin1Char('/');
        fake.foundWindow = foundWindow;
        window = std::make_unique<Tfrm_update>(settings, fake.services());
        window->setAppPath(appPath);
        window->setMessageAnswerer([this](MessageId id, const QString& argument) {
            boxes.append({ id, argument });
            if (messageBoxText(id, argument).buttons == MessageButtons::Ok)
                return MessageAnswer::Ok;
            return answers.isEmpty() ? MessageAnswer::Yes : answers.takeFirst();
        });
        window->setQuitHook([this] { ++quits; });
    }

    ~WindowFixture()
    {
        // No pass may start behind a test's back.
        if (window)
            window->timer1().stop();
    }

    // Shows the window (running the show step) and disarms Timer1 again at once, so that no
    // pass starts behind a test's back; `armed` tells whether the step had armed it.
    void show()
    {
        window->show();
        armed = window->timer1().isActive();
        window->timer1().stop();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    template <typename T> T* child(const char* name) const
    {
        return window->findChild<T*>(QString::fromLatin1(name));
    }

    QList<MessageId> boxIds() const
    {
        QList<MessageId> ids;
        for (const BoxCall& call : boxes)
            ids.append(call.id);
        return ids;
    }

    // Probes of what the user would meet now; the box a probe shows is taken off the record
    // again. Whether closing the window now asks the leave question, as it does until the run
    // has finished (answered No: the run goes on as it was).
    bool closeAsks()
    {
        const QList<MessageAnswer> scripted = answers;
        answers = { MessageAnswer::No };
        const bool asked
            = showsOnly([this] { window->session().FormCloseQuery(); }, MessageId::ConfirmLeave);
        answers = scripted;
        return asked;
    }
    // Whether a failure now shows its box, as failures do until a leave is confirmed: the online
    // check of a pass with the network down.
    bool errorsShown()
    {
        const bool online = fake.online;
        fake.online = false;
        const bool shown
            = showsOnly([this] { window->session().CheckOnline(); }, MessageId::Offline);
        fake.online = online;
        return shown;
    }

    // Declared first, so that it outlives the window whose session holds its services.
    FakeServices fake;
    std::unique_ptr<Tfrm_update> window;
    QList<BoxCall> boxes;
    QList<MessageAnswer> answers;
    int quits = 0;
    bool armed = false;

private:
    // Whether `act` showed the box `id` (true) or none (false), taken off the record again; any
    // other box fails the test.
    bool showsOnly(const std::function<void()>& act, MessageId id)
    {
        const qsizetype before = boxes.size();
        act();
        const QList<MessageId> shown = boxIds().mid(before);
        boxes.erase(boxes.begin() + before, boxes.end());
        if (shown.isEmpty())
            return false;
        if (shown == QList { id })
            return true;
        QTest::qFail("the probe showed another box", __FILE__, __LINE__);
        return false;
    }
};

QByteArray gbk(const QString& text)
{
    QStringEncoder encoder("GBK");
    return encoder.encode(text);
}

QByteArray iniWith(const QByteArray& common)
{
    return QByteArray("[UPDATE]\r\nVER=1.0\r\nPATH=1.0\r\n[COMMON]\r\n") + common;
}

// A server whose release is the installed version 1.0 (upconfig.ini of iniWith).
struct CurrentRelease {
    QTemporaryDir root;
    QTemporaryDir temp;
    std::unique_ptr<FtpServerFixture> server;

    CurrentRelease()
    {
        writeFile(root.filePath(QStringLiteral("UPDATE/1.0/Ver.INI")), "[COMM]\r\nVER=1.0\r\n");
        server = std::make_unique<FtpServerFixture>(root.path());
        QVERIFY2(server->start(), qPrintable(server->error()));
    }
    ConnectionSettings settings() const
    {
        return encryptedSettings(server->hostText(), server->user(), server->password());
    }
};

// Runs the pass against `release`: it ends with the installation already current, after which
// leaving needs no question. Its one box is taken off the record.
void finishAsCurrent(WindowFixture& f, const CurrentRelease& release)
{
    f.fake.online = true;
    f.fake.tempDir = release.temp.path() + QLatin1Char('/');
    f.window->session().Timer1Timer();
    QCOMPARE(f.boxIds(), QList { MessageId::AlreadyCurrent });
    QVERIFY(!f.closeAsks());
    f.boxes.clear();
}

QColor pixelAt(QWidget* widget, QPoint point)
{
    return widget->grab().toImage().pixelColor(point);
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        applyClassicLook();
    }

    void controls_data();
    void controls();
    void windowFrameAndLooks();
    void openingLook();
    void colours();
    void tabOrderAndFocus();
    void finishAccelerator_data();
    void finishAccelerator();
    void nextButton_data();
    void nextButton();
    void hotTracking();
    void logAreaAndProgress();
    void logKeepsItsHeadingAndNewestLines();
    void walkOfRefusedNames_data();
    void walkOfRefusedNames();
    void progressScaling_data();
    void progressScaling();
    void formCreateDecryptsSettings();
    void showStep_data();
    void showStep();
    void showStepRunsOnce();
    void showStepUnreadableConfig();
    void showStepFolderNamedLikeTheConfig();
    void questionsAnswerOnlyYesOrNo_data();
    void questionsAnswerOnlyYesOrNo();
    void showStepGbkTitle();
    void dataVerAndTable_data();
    void dataVerAndTable();
    void closeQuestion_data();
    void closeQuestion();
    void leaveDisconnects();
    void leaveDuringTransfer();
    void leaveDuringThePassEndsAfterIt();
    void endWithoutQuestion();
    void quitIsQueuedForTheEventLoop();
};

void TestWindow::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("enabled");

    const QString window = QStringLiteral("frm_update");
    const QString panel = QStringLiteral("Panel1");
    QTest::newRow("Image1") << "Image1"
                            << "QLabel" << window << QRect(2, 2, 105, 195) << "" << true << true;
    QTest::newRow("Panel1") << "Panel1"
                            << "QFrame" << window << QRect(112, 3, 345, 194) << "" << true << true;
    QTest::newRow("lblMSG") << "lblMSG"
                            << "QLabel" << panel << QRect(32, 8, 138, 12)
                            << "正在下载需更新的文件..." << false << true;
    QTest::newRow("edt_Online") << "edt_Online"
                                << "QLineEdit" << panel << QRect(40, 32, 209, 18)
                                << "检测网络......" << true << false;
    QTest::newRow("edt_ConnFtp") << "edt_ConnFtp"
                                 << "QLineEdit" << panel << QRect(40, 64, 209, 18)
                                 << "连接升级服务器......" << true << false;
    QTest::newRow("edt_DWVerFile")
        << "edt_DWVerFile"
        << "QLineEdit" << panel << QRect(40, 96, 209, 18) << "获取升级信息......" << true << false;
    QTest::newRow("edt_DOWFile") << "edt_DOWFile"
                                 << "QLineEdit" << panel << QRect(40, 128, 209, 18)
                                 << "获取需更新的文件......" << true << false;
    QTest::newRow("prgGress") << "prgGress"
                              << "QProgressBar" << panel << QRect(32, 167, 281, 16) << "" << false
                              << true;
    QTest::newRow("mem_DowLog") << "mem_DowLog"
                                << "QPlainTextEdit" << panel << QRect(32, 24, 281, 129) << ""
                                << false << true;
    QTest::newRow("btn_Next") << "btn_Next"
                              << "QPushButton" << window << QRect(258, 202, 79, 28) << "下一步>>"
                              << true << false;
    QTest::newRow("btn_Finish") << "btn_Finish"
                                << "QPushButton" << window << QRect(346, 202, 81, 28) << "退出(&X)"
                                << true << true;
}

void TestWindow::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, visible);
    QFETCH(bool, enabled);

    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.show();

    auto* widget = f.window->findChild<QWidget*>(name);
    QVERIFY2(widget, qPrintable(name));
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), kind);
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->isVisible(), visible);
    QCOMPARE(widget->isEnabled(), enabled);
    QString shown;
    if (auto* label = qobject_cast<QLabel*>(widget); label && name != QLatin1String("Image1"))
        shown = label->text();
    else if (auto* edit = qobject_cast<QLineEdit*>(widget))
        shown = edit->text();
    else if (auto* button = qobject_cast<QPushButton*>(widget))
        shown = button->text();
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(widget))
        shown = memo->toPlainText();
    QCOMPARE(shown, text);
    // Every control uses the form's font.
    QCOMPARE(widget->font().pixelSize(), 12);
    QCOMPARE(QFontInfo(widget->font()).family(), QStringLiteral("WenQuanYi Micro Hei"));

    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        QVERIFY(edit->isReadOnly());
        QVERIFY(edit->focusPolicy() & Qt::TabFocus);
    }
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
        QVERIFY(button->icon().isNull());
        QCOMPARE(button->property("tag").toInt(), 0);
    }
    if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->orientation(), Qt::Horizontal);
        QCOMPARE(bar->focusPolicy(), Qt::NoFocus);
        QVERIFY(!bar->isTextVisible());
    }
    if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) {
        QVERIFY(memo->isReadOnly());
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(memo->textInteractionFlags() & Qt::TextSelectableByKeyboard);
        QVERIFY(!(memo->textInteractionFlags() & Qt::TextEditable));
        QVERIFY(memo->focusPolicy() & Qt::TabFocus);
    }
    if (name == QLatin1String("Image1")) {
        auto* image = static_cast<QLabel*>(widget);
        QVERIFY(image->hasScaledContents());
        // The property: the getter's return type differs between Qt 5 and Qt 6.
        QCOMPARE(image->property("pixmap").value<QPixmap>().size(), QSize(164, 314));
    }
}

void TestWindow::windowFrameAndLooks()
{
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.show();
    Tfrm_update& w = *f.window;

    QCOMPARE(w.windowTitle(), QStringLiteral("升级正在进行..."));
    QCOMPARE(w.size(), QSize(464, 234));
    QCOMPARE(w.minimumSize(), QSize(464, 234));
    QCOMPARE(w.maximumSize(), QSize(464, 234));
    const Qt::WindowFlags flags = w.windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(flags & Qt::WindowContextHelpButtonHint));
    QCOMPARE(w.style()->objectName(), QStringLiteral("windows"));
    // The classic colours, not the platform theme's.
    QCOMPARE(w.palette().color(QPalette::Highlight), QColor(0, 0, 128));
    QCOMPARE(w.palette().color(QPalette::Button), QColor(212, 208, 200));
    QCOMPARE(w.palette().color(QPalette::WindowText), QColor(0, 0, 0));
    QVERIFY(!w.windowIcon().isNull());
    QVERIFY(w.windowIcon().availableSizes().contains(QSize(16, 16)));
    QVERIFY(w.windowIcon().availableSizes().contains(QSize(128, 128)));
    // Centred on the desktop.
    const QRect desk = w.screen()->virtualGeometry();
    QVERIFY(qAbs(w.geometry().center().x() - desk.center().x()) <= 1);
    QVERIFY(qAbs(w.geometry().center().y() - desk.center().y()) <= 1);
}

void TestWindow::openingLook()
{
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.show();
    const QImage shot = f.window->grab().toImage();
    QCOMPARE(shot.size(), QSize(464, 234));
    // The banner fills 105 x 195 at (2, 2): blue from corner to corner, stretched.
    for (const QPoint p : { QPoint(3, 3), QPoint(105, 3), QPoint(3, 195), QPoint(105, 195) }) {
        const QColor c = shot.pixelColor(p);
        QVERIFY2(c.blue() > c.red() + 40, qPrintable(c.name()));
    }
    QCOMPARE(shot.pixelColor(1, 100), QColor(212, 208, 200));
    QCOMPARE(shot.pixelColor(108, 100), QColor(212, 208, 200));
    // Kept for the documentation (docs/window.png is a copy of it).
    QVERIFY(shot.save(QStringLiteral(UPDATER_BINARY_DIR "/window.png")));
}

void TestWindow::colours()
{
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.show();
    Tfrm_update& w = *f.window;

    // What is drawn, not just what is set: sample the grabbed window.
    const QColor menuBar(212, 208, 200);
    const QColor cream(255, 251, 240);
    const QColor stepFace(255, 244, 217);
    QCOMPARE(pixelAt(&w, QPoint(200, 215)), menuBar);
    QCOMPARE(pixelAt(&w, QPoint(112 + 10, 3 + 180)), cream);
    // A blank spot inside a step line, right of its text.
    QCOMPARE(pixelAt(&w, QPoint(112 + 40 + 200, 3 + 32 + 9)), stepFace);
    // Flat one-pixel border around a step line.
    QCOMPARE(pixelAt(&w, QPoint(112 + 40, 3 + 32 + 9)), QColor(0, 0, 0));
    QVERIFY(pixelAt(&w, QPoint(112 + 40 + 1, 3 + 32 + 9)) != QColor(0, 0, 0));
    // The panel's lowered bevel: dark above and left, light below and right.
    const QColor topEdge = pixelAt(&w, QPoint(112 + 100, 3));
    const QColor bottomEdge = pixelAt(&w, QPoint(112 + 100, 3 + 193));
    QVERIFY(topEdge.lightness() < cream.lightness());
    QVERIFY(bottomEdge.lightness() > topEdge.lightness());

    // A disabled step line shows its text greyed; once enabled, in the window-text colour.
    auto* line = f.child<QLineEdit>("edt_Online");
    auto darkest = [](const QImage& image) {
        int value = 255;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                value = qMin(value, image.pixelColor(x, y).lightness());
        return value;
    };
    const QRect textArea(3, 3, 80, 12);
    const int greyed = darkest(line->grab(textArea).toImage());
    w.enableStep(StepLine::Online);
    const int normal = darkest(line->grab(textArea).toImage());
    QVERIFY2(greyed > 60, qPrintable(QString::number(greyed)));
    QVERIFY2(normal < 30, qPrintable(QString::number(normal)));
    QCOMPARE(pixelAt(&w, QPoint(112 + 40 + 200, 3 + 32 + 9)), stepFace);

    w.showLogArea();
    // The log covers the step list; its face is cream.
    QCOMPARE(pixelAt(&w, QPoint(112 + 32 + 270, 3 + 24 + 120)), cream);
    QCOMPARE(pixelAt(&w, QPoint(112 + 40 + 200, 3 + 32 + 9)), cream);
}

void TestWindow::tabOrderAndFocus()
{
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.show();
    Tfrm_update& w = *f.window;
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));

    QCOMPARE(QApplication::focusWidget(), f.child<QWidget>("btn_Finish"));
    // Every other control is disabled or hidden, so Tab keeps the focus where it is.
    QTest::keyClick(&w, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), f.child<QWidget>("btn_Finish"));

    // The order of the controls that can take the focus by Tab.
    QStringList order;
    QWidget* next = &w;
    do {
        next = next->nextInFocusChain();
        if (next != &w && next->window() == &w && (next->focusPolicy() & Qt::TabFocus))
            order.append(next->objectName());
    } while (next != &w);
    QCOMPARE(order,
        QStringList({ "edt_Online", "edt_ConnFtp", "edt_DWVerFile", "edt_DOWFile", "mem_DowLog",
            "btn_Next", "btn_Finish" }));

    // Enabled and shown, the controls are visited in that order; the panel and the bar never.
    for (StepLine line :
        { StepLine::Online, StepLine::ConnFtp, StepLine::DWVerFile, StepLine::DOWFile })
        w.enableStep(line);
    w.showLogArea();
    w.markFinished();
    QStringList visited;
    for (int i = 0; i < 7; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.append(QApplication::focusWidget()->objectName());
    }
    QCOMPARE(visited,
        QStringList({ "edt_Online", "edt_ConnFtp", "edt_DWVerFile", "edt_DOWFile", "mem_DowLog",
            "btn_Next", "btn_Finish" }));

    // An enabled step line can be selected and copied, not changed.
    auto* line = f.child<QLineEdit>("edt_Online");
    line->setFocus();
    QTest::keyClick(line, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(line->selectedText(), QStringLiteral("检测网络......"));
    QTest::keyClicks(line, QStringLiteral("xyz"));
    QTest::keyClick(line, Qt::Key_Backspace);
    QCOMPARE(line->text(), QStringLiteral("检测网络......"));
}

void TestWindow::finishAccelerator_data()
{
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::newRow("Alt+X") << Qt::KeyboardModifiers(Qt::AltModifier);
    QTest::newRow("X on a button") << Qt::KeyboardModifiers(Qt::NoModifier);
}

void TestWindow::finishAccelerator()
{
    QFETCH(Qt::KeyboardModifiers, modifiers);
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.show();
    Tfrm_update& w = *f.window;
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));

    f.answers = { MessageAnswer::No };
    QSignalSpy clicked(f.child<QPushButton>("btn_Finish"), &QPushButton::clicked);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_X, modifiers);
    QTRY_COMPARE(clicked.count(), 1);
    // The click asked the close question (the pass has not finished) and No kept the window.
    QCOMPARE(f.boxIds(), QList { MessageId::ConfirmLeave });
    QVERIFY(w.isVisible());
    QCOMPARE(f.quits, 0);

    // F does nothing while btn_Next is disabled.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, modifiers);
    QTest::qWait(50);
    QCOMPARE(f.boxes.size(), 1);
}

void TestWindow::nextButton_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("tag");
    QTest::addColumn<bool>("closes");
    QTest::newRow("disabled, tag 100") << false << 100 << false;
    QTest::newRow("enabled, tag 0") << true << 0 << false;
    QTest::newRow("enabled, tag 99") << true << 99 << false;
    QTest::newRow("enabled, tag 100") << true << 100 << true;
}

void TestWindow::nextButton()
{
    QFETCH(bool, enabled);
    QFETCH(int, tag);
    QFETCH(bool, closes);
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    CurrentRelease release;
    WindowFixture f(folder.path(), 0, release.settings());
    f.show();
    finishAsCurrent(f, release);
    auto* next = f.child<QPushButton>("btn_Next");
    next->setEnabled(enabled);
    next->setProperty("tag", tag);

    f.window->btn_NextClick();
    QCOMPARE(f.window->isVisible(), !closes);
    QCOMPARE(f.quits, closes ? 1 : 0);
    QVERIFY(f.boxes.isEmpty());
}

void TestWindow::hotTracking()
{
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.show();
    auto* finish = f.child<QPushButton>("btn_Finish");
    const QColor face = finish->palette().color(QPalette::Button);
    const QPoint centre = finish->rect().center();
    const QColor drawn = finish->grab().toImage().pixelColor(5, 5);

    QEnterEvent enter(centre, finish->mapTo(f.window.get(), centre), finish->mapToGlobal(centre));
    QApplication::sendEvent(finish, &enter);
    QVERIFY(finish->property("hot").toBool());
    QVERIFY(finish->palette().color(QPalette::Button).lightness() > face.lightness());
    QVERIFY(finish->grab().toImage().pixelColor(5, 5) != drawn);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(finish, &leave);
    QVERIFY(!finish->property("hot").toBool());
    QCOMPARE(finish->palette().color(QPalette::Button), face);

    // A disabled button is not highlighted.
    auto* next = f.child<QPushButton>("btn_Next");
    QApplication::sendEvent(next, &enter);
    QVERIFY(!next->property("hot").toBool());
}

void TestWindow::logAreaAndProgress()
{
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.show();
    Tfrm_update& w = *f.window;

    // The three controls appear in this order.
    QStringList shown;
    struct ShowRecorder : QObject {
        QStringList* order;
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() == QEvent::Show)
                order->append(o->objectName());
            return false;
        }
    } recorder;
    recorder.order = &shown;
    for (const char* name : { "lblMSG", "prgGress", "mem_DowLog" })
        f.child<QWidget>(name)->installEventFilter(&recorder);
    w.showLogArea();
    QCOMPARE(shown, QStringList({ "lblMSG", "prgGress", "mem_DowLog" }));
    // The log lies on top of the step list.
    auto* log = f.child<QPlainTextEdit>("mem_DowLog");
    QWidget* top = f.child<QWidget>("Panel1")->childAt(QPoint(100, 40));
    QVERIFY(top == log || log->isAncestorOf(top));

    for (int i = 1; i <= 30; ++i)
        w.appendLog(QStringLiteral("第%1行").arg(i));
    QCOMPARE(log->blockCount(), 30);
    QCOMPARE(log->document()->lastBlock().text(), QStringLiteral("第30行"));
    // Scrolled so that the newest line is in view.
    QCOMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    QVERIFY(log->verticalScrollBar()->maximum() > 0);
    // The bar is drawn in separate blocks, up to the share received.
    auto* bar = f.child<QProgressBar>("prgGress");
    auto blocksIn = [bar](int* lastLit) {
        const QImage image = bar->grab().toImage();
        const QColor lit = bar->palette().color(QPalette::Highlight);
        int blocks = 0;
        bool inBlock = false;
        *lastLit = -1;
        for (int x = 0; x < image.width(); ++x) {
            const bool on = image.pixelColor(x, image.height() / 2) == lit;
            if (on && !inBlock)
                ++blocks;
            if (on)
                *lastLit = x;
            inBlock = on;
        }
        return blocks;
    };
    int lastLit = 0;
    w.setProgressMaximum(1000);
    w.setProgressPosition(430);
    QVERIFY(blocksIn(&lastLit) >= 8);
    QVERIFY(lastLit > bar->width() * 0.4 - 10 && lastLit < bar->width() * 0.43 + 10);
    w.setProgressPosition(5000);
    QVERIFY(blocksIn(&lastLit) >= 20);
    QVERIFY(lastLit >= bar->width() - 4);
    w.setProgressPosition(0);
    QCOMPARE(blocksIn(&lastLit), 0);

    // Read-only: typing changes nothing.
    log->setFocus();
    QTest::keyClicks(log, QStringLiteral("abc"));
    QCOMPARE(log->blockCount(), 30);
}

namespace {

QStringList logLines(const QPlainTextEdit* log)
{
    QStringList lines;
    for (QTextBlock b = log->document()->begin(); b.isValid(); b = b.next())
        lines << b.text();
    return lines;
}

} // namespace

// However many lines come, the log holds its heading and the newest lines, and no more than a
// bounded number; it still scrolls to the newest.
void TestWindow::logKeepsItsHeadingAndNewestLines()
{
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.show();
    Tfrm_update& w = *f.window;
    w.showLogArea();
    auto* log = f.child<QPlainTextEdit>("mem_DowLog");
    const QStringList heading = headingLines("1.1", "2024-05-01");
    for (const QString& line : heading)
        w.appendLog(line);
    const int most
        = Tfrm_update::kLogHeadingLines + Tfrm_update::kLogLinesKept + Tfrm_update::kLogTrimLines;
    for (int i = 1; i <= 20000; ++i) {
        w.appendLog(QStringLiteral("第%1行").arg(i));
        QVERIFY2(log->blockCount() < most, qPrintable(QString::number(log->blockCount())));
        // Lines that come faster than the window's event turns are written at the next turn.
        if (i % 7000 == 0)
            w.handleEvents(EventTurn::LocalWork);
    }
    w.repaintNow();
    const QStringList lines = logLines(log);
    QVERIFY(lines.size() >= Tfrm_update::kLogHeadingLines + Tfrm_update::kLogLinesKept);
    QCOMPARE(lines.mid(0, 3), heading);
    // What follows the heading is the newest lines, in order and without a gap.
    const int firstKept = 20000 - (int(lines.size()) - 3) + 1;
    for (qsizetype i = 3; i < lines.size(); ++i)
        QCOMPARE(lines.at(i), QStringLiteral("第%1行").arg(firstKept + int(i) - 3));
    QCOMPARE(lines.last(), QStringLiteral("第20000行"));
    QCOMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    QVERIFY(!log->document()->isUndoAvailable());
}

void TestWindow::walkOfRefusedNames_data()
{
    // The list: `before` names the updater refuses, one current record, `after` refused names
    // more, and then good.bin; `breakWithAFile`: a file that is fetched stands between the two
    // runs of refused names instead of the current record.
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("breakWithAFile");
    QTest::addColumn<bool>("walkedToTheEnd");
    QTest::newRow("1,500 refused names, a current record among them")
        << 600 << 900 << false << false;
    QTest::newRow("999 refused names, a fetched file, 999 more") << 999 << 999 << true << true;
}

// A list of thousands of names the updater refuses, walked in the real window: the log stays
// bounded with its heading, and once a thousand names in a row have been refused the walk ends
// failed (nothing written back); a file asked of the server between them starts the count over.
void TestWindow::walkOfRefusedNames()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(bool, breakWithAFile);
    QFETCH(bool, walkedToTheEnd);
    ProgramFolder folder;
    folder.writeIni("[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nDataVer=0\r\n");
    folder.createTable(
        "INSERT INTO updates VALUES ('current.bin', '1.1', 1, '2024-05-01 10:00:00')");
    folder.publish("UPDATE/1.1/Ver.INI", "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n");
    folder.publish("UPDATE/1.1/between.bin", "between");
    folder.publish("UPDATE/1.1/good.bin", "good");
    QList<ListRow> rows;
    for (int i = 0; i < before + after; ++i) {
        if (i == before)
            rows << (breakWithAFile ? ListRow { "between.bin", "1.1", 7 }
                                    : ListRow { "current.bin", "1.1", 1 });
        rows << ListRow { QStringLiteral("../refused%1.bin").arg(i), "1.1", 1 };
    }
    rows << ListRow { "good.bin", "1.1", 4 };
    folder.publish("UPDATE/1.1/UPDATE.XML", adoList(rows));
    FtpServerFixture server(folder.serverRoot());
    QVERIFY2(server.start(), qPrintable(server.error()));
    WindowFixture f(
        folder.path(), 0, encryptedSettings(server.hostText(), server.user(), server.password()));
    f.fake.online = true;
    f.fake.tempDir = folder.temp();
    f.show();
    f.window->session().Timer1Timer();

    auto* log = f.child<QPlainTextEdit>("mem_DowLog");
    const QStringList lines = logLines(log);
    QVERIFY(lines.size()
        < Tfrm_update::kLogHeadingLines + Tfrm_update::kLogLinesKept + Tfrm_update::kLogTrimLines);
    QCOMPARE(lines.mid(0, 3), headingLines("1.1", "2024-05-01"));
    QCOMPARE(f.boxes.size(), 0);
    QVERIFY(f.closeAsks()); // not finished
    QCOMPARE(folder.iniValue("VER"), QStringLiteral("1.0"));
    if (walkedToTheEnd) {
        QCOMPARE(lines.mid(lines.size() - 6), installedLines("good.bin", "1"));
        QCOMPARE(readFile(folder.program("between.bin")), QByteArray("between"));
        QCOMPARE(readFile(folder.program("good.bin")), QByteArray("good"));
    } else {
        // The thousandth refused name is the last line of the walk; good.bin is never asked for.
        const QString last = QStringLiteral("../refused%1.bin").arg(999);
        QCOMPARE(lines.mid(lines.size() - 3), errorLines(last));
        QVERIFY(!QFileInfo::exists(folder.program("good.bin")));
        QCOMPARE(folder.tableRows("filename"), QStringList { "current.bin" });
    }
}

void TestWindow::progressScaling_data()
{
    QTest::addColumn<quint32>("maximum");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<double>("fraction");
    QTest::newRow("small") << quint32(1000) << qint64(250) << 0.25;
    QTest::newRow("zero position") << quint32(1000) << qint64(0) << 0.0;
    QTest::newRow("above the maximum is full") << quint32(1000) << qint64(5000) << 1.0;
    QTest::newRow("negative is empty") << quint32(1000) << qint64(-5) << 0.0;
    QTest::newRow("int max") << quint32(0x7fffffff) << qint64(0x40000000) << 0.5;
    QTest::newRow("beyond int") << quint32(0xfffffffe) << qint64(0x7fffffff) << 0.5;
    QTest::newRow("largest, full") << quint32(0xffffffff) << qint64(0xffffffff) << 1.0;
    QTest::newRow("largest, above") << quint32(0xffffffff) << qint64(0x1ffffffff) << 1.0;
    QTest::newRow("zero maximum, nothing") << quint32(0) << qint64(0) << 0.0;
    QTest::newRow("zero maximum, bytes") << quint32(0) << qint64(7) << 1.0;
}

void TestWindow::progressScaling()
{
    QFETCH(quint32, maximum);
    QFETCH(qint64, position);
    QFETCH(double, fraction);
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.window->setProgressMaximum(maximum);
    f.window->setProgressPosition(position);
    auto* bar = f.child<QProgressBar>("prgGress");
    QCOMPARE(bar->minimum(), 0);
    QVERIFY(bar->maximum() > 0); // never a busy indicator
    const double shown = double(bar->value()) / bar->maximum();
    QVERIFY2(qAbs(shown - fraction) < 0.001, qPrintable(QString::number(shown)));
    // Back to 0, as after each transfer.
    f.window->setProgressPosition(0);
    QCOMPARE(bar->value(), 0);
}

void TestWindow::formCreateDecryptsSettings()
{
    // The three settings reach the server as host, user and password: the login succeeds only
    // with each decrypted with the build's key and put in its own place. (A NUL inside a
    // setting survives the decryption, see tst_des; libcurl cannot send one.)
    QTemporaryDir root;
    FtpServerOptions options;
    options.user = QStringLiteral("updater");
    options.password = QStringLiteral("pa ss");
    options.logCommands = true;
    FtpServerFixture server(root.path(), options);
    if (!server.start())
        QFAIL(qPrintable(server.error()));
    const QByteArray key("k3y-of-11ch");
    ConnectionSettings settings { encryptedHex(server.hostText(), key), encryptedHex("pa ss", key),
        encryptedHex("updater", key), key };
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path(), 0, settings);
    UpdateSession& s = f.window->session();
    // Creation shows nothing and asks nothing.
    QVERIFY(f.boxes.isEmpty());
    QVERIFY(!f.window->timer1().isActive());
    // The run is not finished, and failures show their boxes.
    QVERIFY(f.closeAsks());
    QVERIFY(f.errorsShown());

    f.show();
    QVERIFY(s.ConnectServer());
    QVERIFY(server.commandLog().contains("USER updater"));
}

void TestWindow::showStep_data()
{
    QTest::addColumn<bool>("withIni");
    QTest::addColumn<QByteArray>("common");
    QTest::addColumn<quintptr>("found");
    QTest::addColumn<MessageAnswer>("answer");
    QTest::addColumn<QList<MessageId>>("boxes");
    QTest::addColumn<QStringList>("lookedUp");
    QTest::addColumn<int>("closed");
    QTest::addColumn<bool>("timerArmed");
    QTest::addColumn<bool>("ends");

    QTest::newRow("no upconfig.ini")
        << false << QByteArray() << quintptr(0) << MessageAnswer::Yes
        << QList { MessageId::ConfigMissing } << QStringList() << 0 << false << true;
    QTest::newRow("Exename empty")
        << true << QByteArray("Exename=\r\n") << quintptr(0x51) << MessageAnswer::Yes
        << QList<MessageId>() << QStringList() << 0 << true << false;
    QTest::newRow("Exename missing") << true << QByteArray() << quintptr(0x51) << MessageAnswer::Yes
                                     << QList<MessageId>() << QStringList() << 0 << true << false;
    QTest::newRow("no such window")
        << true << QByteArray("Exename=Main App\r\n") << quintptr(0) << MessageAnswer::Yes
        << QList<MessageId>() << QStringList({ "Main App" }) << 0 << true << false;
    QTest::newRow("found, No") << true << QByteArray("Exename=Main App\r\n") << quintptr(0x51)
                               << MessageAnswer::No << QList { MessageId::CloseRunningProgram }
                               << QStringList({ "Main App" }) << 0 << false << true;
    QTest::newRow("found, Yes") << true << QByteArray("Exename=Main App\r\n") << quintptr(0x51)
                                << MessageAnswer::Yes << QList { MessageId::CloseRunningProgram }
                                << QStringList({ "Main App" }) << 1 << true << false;
}

void TestWindow::showStep()
{
    QFETCH(bool, withIni);
    QFETCH(QByteArray, common);
    QFETCH(quintptr, found);
    QFETCH(MessageAnswer, answer);
    QFETCH(QList<MessageId>, boxes);
    QFETCH(QStringList, lookedUp);
    QFETCH(int, closed);
    QFETCH(bool, timerArmed);
    QFETCH(bool, ends);

    ProgramFolder folder;
    if (withIni)
        folder.writeIni(iniWith(common));
    folder.createTable(kOneRecord);
    WindowFixture f(folder.path(), found);
    f.answers = { answer };
    f.show();

    QCOMPARE(f.boxIds(), boxes);
    QCOMPARE(f.fake.lookedUp, lookedUp);
    QCOMPARE(f.fake.closed.size(), closed);
    if (closed)
        QCOMPARE(f.fake.closed.first(), found);
    QCOMPARE(f.armed, timerArmed);
    QCOMPARE(f.window->timer1().interval(), 100);
    QVERIFY(f.window->timer1().isSingleShot());
    QCOMPARE(f.quits, ends ? 1 : 0);
    QCOMPARE(f.window->session().endRequested(), ends);
    // The run works in the program folder: it holds the folder's lock there, and its table (no
    // row names a DataVer, so it is opened; without upconfig.ini the Database is main.dat).
    QCOMPARE(openHandles(folder.program(".updater.lock")), 1);
    QCOMPARE(openHandles(folder.program("main.dat")), 1);

    // The question names the program's caption.
    for (const BoxCall& call : f.boxes)
        QCOMPARE(call.argument,
            call.id == MessageId::CloseRunningProgram ? QStringLiteral("Main App") : QString());
}

void TestWindow::showStepRunsOnce()
{
    ProgramFolder folder;
    WindowFixture f(folder.path());
    f.show();
    f.window->hide();
    f.window->show();
    QCOMPARE(f.boxIds(), QList { MessageId::ConfigMissing });
}

void TestWindow::showStepFolderNamedLikeTheConfig()
{
    // A folder named upconfig.ini is no configuration: one box, as for a missing file.
    ProgramFolder folder;
    QVERIFY(QDir().mkpath(folder.program("upconfig.ini")));
    WindowFixture f(folder.path(), 0x51);
    f.show();
    QCOMPARE(f.boxIds(), QList { MessageId::ConfigMissing });
    QVERIFY(!f.armed);
    QCOMPARE(f.quits, 1);
}

void TestWindow::questionsAnswerOnlyYesOrNo_data()
{
    QTest::addColumn<bool>("question");
    QTest::addColumn<QStringList>("actions"); // done in order while the real box is open
    QTest::addColumn<MessageAnswer>("expected");
    QTest::newRow("question: Escape, close, then No")
        << true << QStringList { "escape", "close", "no" } << MessageAnswer::No;
    QTest::newRow("question: Escape, then Return on the default")
        << true << QStringList { "escape", "return" } << MessageAnswer::Yes;
    QTest::newRow("question: close, then Yes")
        << true << QStringList { "close", "yes" } << MessageAnswer::Yes;
    QTest::newRow("message: Escape closes it")
        << false << QStringList { "escape" } << MessageAnswer::Ok;
}

// The real message box: a question (like the platform's own Yes/No boxes) takes only 是 or 否,
// Escape and the close request do nothing; an OK box still closes on Escape.
void TestWindow::questionsAnswerOnlyYesOrNo()
{
    QFETCH(bool, question);
    QFETCH(QStringList, actions);
    QFETCH(MessageAnswer, expected);
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.window->setMessageAnswerer({});
    QStringList stillOpen;
    QTimer::singleShot(50, f.window.get(), [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        for (const QString& action : actions) {
            if (action == "escape")
                QTest::keyClick(box, Qt::Key_Escape);
            else if (action == "close")
                box->close();
            else if (action == "return")
                QTest::keyClick(box, Qt::Key_Return);
            else
                box->button(action == "yes" ? QMessageBox::Yes : QMessageBox::No)->click();
            QCoreApplication::processEvents();
            if (box->isVisible())
                stillOpen << action;
        }
    });
    const MessageAnswer answer
        = f.window->messageBox(question ? MessageId::ConfirmLeave : MessageId::Offline);
    QCOMPARE(answer, expected);
    QCOMPARE(stillOpen, actions.mid(0, actions.size() - 1));
}

void TestWindow::showStepUnreadableConfig()
{
    ProgramFolder folder;
    // Exists, yet reading it fails even for root.
    QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), folder.program("upconfig.ini")));
    folder.createTable(kOneRecord);
    WindowFixture f(folder.path(), 0x51);
    f.show();
    QCOMPARE(f.boxIds(), QList { MessageId::ConfigUnreadable });
    QVERIFY(!f.armed);
    QCOMPARE(f.quits, 1);
    // The rest of the step ran with the defaults: the table was opened.
    QCOMPARE(openHandles(folder.program("main.dat")), 1);
}

void TestWindow::showStepGbkTitle()
{
    // A Chinese title from a GBK file reaches the window lookup as the same text.
    ProgramFolder folder;
    folder.writeIni(iniWith(gbk(QStringLiteral("Exename=进销存管理系统\r\nDataVer=1\r\n"))));
    WindowFixture f(folder.path(), 0x77);
    f.answers = { MessageAnswer::Yes };
    f.show();
    QCOMPARE(f.fake.lookedUp, QStringList({ QStringLiteral("进销存管理系统") }));
    QCOMPARE(f.boxIds(), QList { MessageId::CloseRunningProgram });
    QCOMPARE(f.boxes.first().argument, QStringLiteral("进销存管理系统"));
    QCOMPARE(f.fake.closed, QList<quintptr>({ 0x77 }));
}

void TestWindow::dataVerAndTable_data()
{
    QTest::addColumn<QByteArray>("common");
    QTest::addColumn<bool>("withTable");
    QTest::addColumn<bool>("opened");
    QTest::newRow("0") << QByteArray("DataVer=0\r\n") << true << true;
    QTest::newRow("missing") << QByteArray() << true << true;
    QTest::newRow("1") << QByteArray("DataVer=1\r\n") << true << false;
    QTest::newRow("256") << QByteArray("DataVer=256\r\n") << true << true;
    QTest::newRow("0x10") << QByteArray("DataVer=0x10\r\n") << true << false;
    QTest::newRow("abc") << QByteArray("DataVer=abc\r\n") << true << true;
    QTest::newRow("other database name")
        << QByteArray("Database=local.db\r\nDataVer=0\r\n") << true << false;
    QTest::newRow("0, no database file") << QByteArray("DataVer=0\r\n") << false << false;
}

void TestWindow::dataVerAndTable()
{
    QFETCH(QByteArray, common);
    QFETCH(bool, withTable);
    QFETCH(bool, opened);
    ProgramFolder folder;
    folder.writeIni(iniWith(common));
    if (withTable)
        folder.createTable(kOneRecord);
    WindowFixture f(folder.path());
    f.show();
    QCOMPARE(openHandles(folder.program("main.dat")), opened ? 1 : 0);
    // A table that cannot be opened says nothing, and the run goes on.
    QVERIFY(f.boxes.isEmpty());
    QVERIFY(f.armed);
    QCOMPARE(f.quits, 0);
    // The opening never creates the database file.
    if (!withTable)
        QVERIFY(!QFile::exists(folder.program("main.dat")));
}

void TestWindow::closeQuestion_data()
{
    QTest::addColumn<bool>("finished");
    QTest::addColumn<MessageAnswer>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("leaves");
    QTest::addColumn<bool>("released");
    QTest::newRow("finished") << true << MessageAnswer::No << false << true << false;
    QTest::newRow("unfinished, No") << false << MessageAnswer::No << true << false << false;
    QTest::newRow("unfinished, Yes") << false << MessageAnswer::Yes << true << true << true;
}

void TestWindow::closeQuestion()
{
    QFETCH(bool, finished);
    QFETCH(MessageAnswer, answer);
    QFETCH(bool, asked);
    QFETCH(bool, leaves);
    QFETCH(bool, released);

    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=0\r\n"));
    folder.createTable(kOneRecord);
    CurrentRelease release;
    WindowFixture f(folder.path(), 0, release.settings());
    f.show();
    if (finished)
        finishAsCurrent(f, release);
    const QString table = folder.program("main.dat");
    QCOMPARE(openHandles(table), 1);
    QCOMPARE(establishedConnections(release.server->port()), finished ? 1 : 0);
    f.answers = { answer };

    QCOMPARE(f.window->close(), leaves);
    QCOMPARE(f.boxIds(), asked ? QList { MessageId::ConfirmLeave } : QList<MessageId>());
    QCOMPARE(f.window->isVisible(), !leaves);
    QCOMPARE(f.quits, leaves ? 1 : 0);
    f.boxes.clear();
    // A confirmed leave silences the failures and lets the table go.
    QCOMPARE(f.errorsShown(), !released);
    QCOMPARE(openHandles(table), released ? 0 : 1);
    // Leaving a finished run disconnects nothing (the run that is not finished never connected).
    QCOMPARE(stillConnectedAMomentLater(release.server->port()), finished);
}

void TestWindow::leaveDisconnects()
{
    QTemporaryDir root;
    FtpServerFixture server(root.path());
    if (!server.start())
        QFAIL(qPrintable(server.error()));
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(
        folder.path(), 0, encryptedSettings(server.hostText(), server.user(), server.password()));
    f.show();
    UpdateSession& s = f.window->session();
    QVERIFY(s.ConnectServer());
    QCOMPARE(establishedConnections(server.port()), 1);

    f.answers = { MessageAnswer::No };
    QVERIFY(!f.window->close());
    QVERIFY(stillConnectedAMomentLater(server.port()));

    f.answers = { MessageAnswer::Yes };
    QVERIFY(f.window->close());
    QTRY_COMPARE(establishedConnections(server.port()), 0);
    QCOMPARE(f.quits, 1);
}

void TestWindow::leaveDuringTransfer()
{
    // The close box, answered Yes while the version file waits on the network: the question runs
    // nested inside the transfer, errors are silenced before the disconnect, and the transfer
    // then fails back to its step, which shows nothing.
    QTemporaryDir root;
    writeFile(root.filePath(QStringLiteral("UPDATE/1.0/Ver.INI")),
        "[COMM]\r\nVER=1.1\r\n" + QByteArray(256 * 1024, ';'));
    FtpServerFixture::Options options;
    options.stallAfter = 1024;
    FtpServerFixture server(root.path(), options);
    if (!server.start())
        QFAIL(qPrintable(server.error()));
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    QTemporaryDir temp;
    WindowFixture f(
        folder.path(), 0, encryptedSettings(server.hostText(), server.user(), server.password()));
    f.fake.tempDir = temp.path() + QLatin1Char('/');
    // A copy in the program folder goes once the version file has been read.
    writeFile(folder.program("Ver.INI"), "stale");
    f.show();
    UpdateSession& s = f.window->session();
    QVERIFY(s.ConnectServer());

    bool showErrorsWhenAsked = false;
    QTimer::singleShot(300, f.window.get(), [&] {
        showErrorsWhenAsked = f.errorsShown();
        f.window->close();
    });
    f.answers = { MessageAnswer::Yes };
    QVERIFY(!s.GetUpdateInfo());
    // The transfer failed: the version file was never read.
    QCOMPARE(readFile(folder.program("Ver.INI")), QByteArray("stale"));
    QVERIFY(showErrorsWhenAsked);
    QCOMPARE(f.boxIds(), QList { MessageId::ConfirmLeave });
    QVERIFY(!f.errorsShown());
    QTRY_COMPARE(establishedConnections(server.port()), 0);
    QVERIFY(!f.window->isVisible());
    QCOMPARE(f.quits, 1);
}

void TestWindow::leaveDuringThePassEndsAfterIt()
{
    // The whole chain through the window: Timer1 starts the pass, the pass waits on a stalled
    // download, the close box is answered Yes nested inside it; the end then waits until the
    // pass has returned, and the pass fails silently.
    QTemporaryDir root;
    writeFile(root.filePath(QStringLiteral("UPDATE/1.0/Ver.INI")),
        "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n" + QByteArray(4096, ';'));
    FtpServerFixture::Options options;
    options.stallAfter = 16;
    FtpServerFixture server(root.path(), options);
    if (!server.start())
        QFAIL(qPrintable(server.error()));
    const QByteArray key("window-test-key");
    const ConnectionSettings settings { encryptedHex(server.hostText(), key),
        encryptedHex(server.password(), key), encryptedHex(server.user(), key), key };
    ProgramFolder folder;
    const QByteArray ini = iniWith("DataVer=1\r\n");
    folder.writeIni(ini);
    QTemporaryDir temp;
    WindowFixture f(folder.path(), 0, settings);
    f.fake.online = true;
    f.fake.tempDir = temp.path() + QLatin1Char('/');
    f.show();

    // The pass runs inside Timer1's handler: it has started once it marks its first step line,
    // and returned once the slot connected after the window's own runs.
    auto* onlineLine = f.child<QLineEdit>("edt_Online");
    QVERIFY(!onlineLine->isEnabled());
    bool passReturned = false;
    QObject::connect(
        &f.window->timer1(), &QTimer::timeout, f.window.get(), [&] { passReturned = true; });
    bool runningWhenClosed = false;
    int quitsWhenClosed = -1;
    f.answers = { MessageAnswer::Yes };
    QTimer::singleShot(500, f.window.get(), [&] {
        f.window->close();
        runningWhenClosed = onlineLine->isEnabled() && !passReturned;
        quitsWhenClosed = f.quits;
    });
    f.window->timer1().start();
    QTRY_VERIFY_WITH_TIMEOUT(quitsWhenClosed >= 0 && passReturned, 30000);

    QVERIFY(runningWhenClosed);
    QCOMPARE(quitsWhenClosed, 0);
    QCOMPARE(f.quits, 1);
    QCOMPARE(f.boxIds(), QList { MessageId::ConfirmLeave });
    QVERIFY(!f.window->isVisible());
    f.boxes.clear();
    QVERIFY(!f.errorsShown());
    QTRY_COMPARE(establishedConnections(server.port()), 0);
    QVERIFY(f.closeAsks()); // not finished
    QCOMPARE(readFile(folder.program("upconfig.ini")), ini); // nothing written back
}

void TestWindow::endWithoutQuestion()
{
    // Once the end has been requested (here: the user declined to close the running
    // application), closing the window asks nothing more.
    ProgramFolder folder;
    folder.writeIni(iniWith("Exename=Main App\r\nDataVer=1\r\n"));
    WindowFixture f(folder.path(), 0x51);
    f.answers = { MessageAnswer::No };
    f.show();
    QCOMPARE(f.quits, 1);
    QVERIFY(f.window->close());
    QCOMPARE(f.boxIds(), QList { MessageId::CloseRunningProgram });
    QCOMPARE(f.quits, 1);
}

void TestWindow::quitIsQueuedForTheEventLoop()
{
    // Without the test hook the end is queued: asked for before a loop runs, it still ends the
    // loop that runs next, and it never runs the close question.
    ProgramFolder folder;
    folder.writeIni(iniWith("DataVer=1\r\n"));
    WindowFixture f(folder.path());
    f.window->setQuitHook({});
    f.show();
    f.window->quitApplication();
    QVERIFY(f.window->quitRequested());
    QEventLoop loop;
    QTimer::singleShot(20000, &loop, [&loop] { loop.exit(99); });
    QCOMPARE(loop.exec(), 0);
    QVERIFY(f.boxes.isEmpty());
    QVERIFY(f.window->isVisible());
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"

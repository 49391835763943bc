// Tfrm_update, the update window: the form from uni_update.ui, its handlers, and the UpdateView
// that the run's logic (UpdateSession) drives. Its look is update/classic_look.*.
#pragma once

#include "update/update_session.h"
#include "update/update_view.h"

#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>

namespace Ui {
class Tfrm_update;
}

class QLineEdit;
class QPushButton;

class Tfrm_update : public QWidget, public UpdateView {
    Q_OBJECT
public:
    Tfrm_update(
        const ConnectionSettings& settings, SessionServices services, QWidget* parent = nullptr);
    ~Tfrm_update() override;

    // The log keeps its heading (the first kLogHeadingLines lines: the version, the date and the
    // start of the walk) and at least the newest kLogLinesKept lines after it; once
    // kLogTrimLines more have come, the oldest of those go in one cut. A list of a million
    // records costs the log no more memory than one of a thousand.
    static constexpr int kLogHeadingLines = 3;
    static constexpr int kLogLinesKept = 1000;
    static constexpr int kLogTrimLines = 200;
    // Past this many lines between two turns of the window's events, further lines wait for the
    // next turn (or the next repaint or box) and are written together, only the newest
    // kLogLinesKept of them: a walk that refuses name after name would otherwise spend its time
    // laying out lines that nobody sees.
    static constexpr int kLogLinesBetweenTurns = 50;

    UpdateSession& session() { return m_session; }
    QTimer& timer1() { return Timer1; }

    // The program folder that the show step uses; the executable's folder unless set before
    // the first show.
    void setAppPath(const QString& path) { m_appPath = path; }

    // Seams for tests. When set, the answerer answers the boxes by their names instead of a
    // modal box, and the program's end goes to the quit hook instead of the event loop.
    void setMessageAnswerer(MessageAnswerer answerer) { m_messageAnswerer = std::move(answerer); }
    void setQuitHook(std::function<void()> hook) { m_quitHook = std::move(hook); }
    bool quitRequested() const { return m_quitRequested; }

    // UpdateView
    void enableStep(StepLine line) override;
    void showLogArea() override;
    void repaintNow() override;
    void handleEvents(EventTurn turn) override;
    void appendLog(const QString& line) override;
    void setProgressMaximum(quint32 maximum) override;
    void setProgressPosition(qint64 position) override;
    void markFinished() override;
    using UpdateView::messageBox;
    MessageAnswer messageBox(MessageId id, const QString& argument) override;
    void armTimer() override;
    void quitApplication() override;

    // The handlers bound to the buttons.
    void btn_NextClick();
    void btn_FinishClick();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* stepLine(StepLine line) const;
    // Appends `lines` to mem_DowLog (after its heading alone when `replaceTail`), cuts what is
    // past the limit and scrolls to the newest line.
    void writeLog(const QString& lines, bool replaceTail);
    // Writes the lines that wait.
    void flushLog();
    void centreOnDesktop();

    std::unique_ptr<Ui::Tfrm_update> ui;
    QTimer Timer1;
    UpdateSession m_session;
    QString m_appPath;
    bool m_shown = false;
    bool m_quitRequested = false;
    // prgGress counts in units of 2^m_progressShift bytes when a maximum exceeds its int range.
    std::deque<QString> m_pendingLog;
    bool m_pendingLogCut = false; // lines older than those waiting were dropped
    int m_logLinesThisTurn = 0;
    int m_progressShift = 0;
    quint32 m_progressMaximum = 100;
    MessageAnswerer m_messageAnswerer;
    std::function<void()> m_quitHook;
};

// What the update pass needs from a window: step lines, the log area, the progress bar, the
// finish button, message boxes, and the event loop. Tfrm_update implements it; tests fake it.
#pragma once

#include "update/messages.h"

#include <QString>
#include <QtGlobal>

enum class StepLine { Online = 0, ConnFtp = 1, DWVerFile = 2, DOWFile = 3 };

// Where the run hands the window's events a turn:
//   Step         the pass's own fixed turns, after a step line and before a long wait
//   NetworkWait  each time FTP_DOWN checks its socket during a network wait (IdAntiFreeze1)
//   LocalWork    while long local work (an install copy, loading a large file list, a table that
//                another program holds locked) runs beside the window's thread, and between the
//                records of a long walk
// The window handles all three alike; a test's view tells them apart.
enum class EventTurn { Step, NetworkWait, LocalWork };

class UpdateView {
public:
    virtual ~UpdateView() = default;

    // edt_Online ... edt_DOWFile: enabling a line marks its step done; never disabled again.
    virtual void enableStep(StepLine line) = 0;
    // lblMSG, prgGress, mem_DowLog made visible, in that order.
    virtual void showLogArea() = 0;
    // Repaint the window at once (before the next blocking call).
    virtual void repaintNow() = 0;
    // Handle all pending window events (a close request, or a tick of Timer1, may run nested
    // here) at one of the turns that `turn` names.
    virtual void handleEvents(EventTurn turn) = 0;
    // Append one line at the end of mem_DowLog and scroll it into view. A window may hold lines
    // that come faster than its event turns back until the next turn, repaint or box.
    virtual void appendLog(const QString& line) = 0;
    // prgGress: maximum and position in bytes (the view scales what does not fit its range).
    virtual void setProgressMaximum(quint32 maximum) = 0;
    virtual void setProgressPosition(qint64 position) = 0;
    // btn_Next: caption "完成(&F)", enabled, tag 100.
    virtual void markFinished() = 0;
    // A modal message box owned by the window: the box `id` names in update/messages.h, its %1
    // filled with `argument`.
    virtual MessageAnswer messageBox(MessageId id, const QString& argument) = 0;
    MessageAnswer messageBox(MessageId id) { return messageBox(id, {}); }
    // Arm the one-shot Timer1 (100 ms).
    virtual void armTimer() = 0;
    // End the program once the event loop next takes control, without asking the close question.
    virtual void quitApplication() = 0;
};

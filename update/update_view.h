// What the update pass needs from a window: step lines, the log area, the progress bar, the
// finish button, message boxes, and the event loop. Tfrm_update implements it; tests fake it.
#pragma once

#include "update/messages.h"

#include <QString>
#include <QtGlobal>

enum class StepLine { Online = 0, ConnFtp = 1, DWVerFile = 2, DOWFile = 3 };

class UpdateView {
public:
    virtual ~UpdateView() = default;

    // edt_Online ... edt_DOWFile: enabling a line marks its step done; never disabled again.
    virtual void enableStep(StepLine line) = 0;
    // lblMSG, prgGress, mem_DowLog made visible, in that order.
    virtual void showLogArea() = 0;
    // Repaint the window at once (before the next blocking call).
    virtual void repaintNow() = 0;
    // Handle all pending window events (a close request may run nested here).
    virtual void processEvents() = 0;
    // What IdAntiFreeze1 does each time FTP_DOWN checks its socket during a network wait: handle
    // all pending window events. Apart from processEvents (the pass's own fixed event turns) so
    // that a view can tell the two apart.
    virtual void handleEventsDuringNetworkWait() { processEvents(); }
    // Handle all pending window events while long local work (an install copy, loading a large
    // file list, a table that another program holds locked) runs beside the window's thread, or
    // between the records of a long walk. A view that need not answer meanwhile does nothing.
    virtual void handleEventsDuringLocalWork() { }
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
    // The same box given by its texts, icon and buttons, for callers that do not name it yet;
    // each must be a box of the table.
    MessageAnswer messageBox(
        const QString& title, const QString& text, MessageIcon icon, MessageButtons buttons)
    {
        const std::optional<NamedMessage> named = identifyMessage(title, text, icon, buttons);
        if (!named)
            qFatal("a message box that update/messages.h does not hold: %s|%s",
                qUtf8Printable(title), qUtf8Printable(text));
        return messageBox(named->id, named->argument);
    }
    // Arm the one-shot Timer1 (100 ms).
    virtual void armTimer() = 0;
    // End the program once the event loop next takes control, without asking the close question.
    virtual void quitApplication() = 0;
};

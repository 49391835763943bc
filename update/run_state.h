// The state of one run, as the window's questions (show, close) and Timer1 move it, and the use
// of the local table by work beside the window. Every move goes through moveTo(), which asserts
// in debug builds that the move is one of those drawn here.
//
//   Created --FormShow--> Showing --show step returns--> Armed --Timer1--> Passing
//   Passing --pass returns--> Passed  (a later tick starts the pass again, as from Armed)
//   Showing --leave--> LeavingShow --show step returns--> Ended (quitApplication)
//   Passing --leave--> LeavingPass --pass returns--> Ended (quitApplication)
//   Created, Armed, Passed, Ended --leave--> Ended (quitApplication at once)
//
// A leave that arrives while the show step or the pass runs (nested in one of their event turns)
// never cuts them short: it silences their errors (FShowErrors), closes the connection and the
// configuration, and the end comes once they have returned. A tick nested in the show step is
// armed again; one nested in the pass, or one after the end, does nothing.
#pragma once

#include <QtGlobal>

enum class RunState { Created, Showing, Armed, Passing, Passed, LeavingShow, LeavingPass, Ended };

// Whether `to` may follow `from`; staying where it is counts as a move for the leaving states
// (a second leave while one waits).
constexpr bool legalRunMove(RunState from, RunState to)
{
    switch (to) {
    case RunState::Created:
        return false;
    case RunState::Showing:
        return from == RunState::Created;
    case RunState::Armed:
        return from == RunState::Showing;
    case RunState::Passing:
        return from == RunState::Armed || from == RunState::Passed;
    case RunState::Passed:
        return from == RunState::Passing;
    case RunState::LeavingShow:
        return from == RunState::Showing || from == RunState::LeavingShow;
    case RunState::LeavingPass:
        return from == RunState::Passing || from == RunState::LeavingPass;
    case RunState::Ended:
        return from != RunState::Showing && from != RunState::Passing;
    }
    return false;
}

// The local table (ado_Coninfo) and work on it beside the window (UpdateSession::tableWork): a
// leave confirmed while it is busy lets the table go only once the work has returned.
enum class TableUse { Free, Busy, BusyLeaving };

constexpr bool legalTableMove(TableUse from, TableUse to)
{
    switch (to) {
    case TableUse::Free:
        return from != TableUse::Free;
    case TableUse::Busy:
        return from == TableUse::Free;
    case TableUse::BusyLeaving:
        return from != TableUse::Free;
    }
    return false;
}

template <typename State, typename Legal> inline void moveState(State& state, State to, Legal legal)
{
    Q_ASSERT_X(legal(state, to), "moveState", "a move the run's state does not allow");
    Q_UNUSED(legal);
    state = to;
}

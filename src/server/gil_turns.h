// Turns at the GIL for server threads, handed from one to the next in the
// order they came.
#ifndef VORNEL_GIL_TURNS_H
#define VORNEL_GIL_TURNS_H

namespace vornel {

// Server threads wait for the GIL in turns, passed from one to the next in
// the order they came. A turn covers the wait for the GIL only: it is taken
// before interpreter_lock and the GIL, and passed on as soon as the GIL is
// held.
//
// Waits for this thread's turn, without the GIL held; false when the thread
// takes the GIL without one (out of memory, or inside a RegistryLock).
bool take_gil_turn();
// Passes this thread's turn, if it holds one, to the next server thread.
void pass_gil_turn();
// Around a lock that a thread holding a turn may wait for: the thread must
// not wait for a turn while it holds it.
void hold_off_gil_turns();
void allow_gil_turns();

}  // namespace vornel

#endif

// Turns at the GIL for server threads, handed from one to the next in the
// order they came.
//
// Python's own wait for the GIL makes every waiter wake at each switch
// interval and ask the holder to give it up, and each release wakes
// whichever waiter the system picks: with a hundred server threads waiting
// there the holder is made to switch all the time. Server threads
// therefore first wait here for a turn, each on a condition of its own, so
// that only the thread whose turn it is waits in Python's wait. A turn
// covers that wait only: the thread passes it on as soon as it holds the
// GIL, and the next one then waits in Python's wait, which asks a holder
// computing to give the GIL up at its switch interval and takes it at once
// from one that gives it up to sleep or read a socket.
#include "gil_turns.h"

#include <pthread.h>

#include <new>

namespace vornel {

namespace {

// A server thread's place in the queue. It outlives its thread: the thread
// passing a turn signals the record after letting turn_lock go, when the
// thread woken may already have run on.
struct TurnRecord {
    pthread_cond_t woken = PTHREAD_COND_INITIALIZER;
    bool granted = false;
    bool held = false;
    TurnRecord *next = nullptr;
};

thread_local TurnRecord *own_record = nullptr;
// How deep the thread is in locks that a thread with a turn may wait for.
thread_local int turns_held_off = 0;

TurnRecord *own()
{
    if (!own_record)
        own_record = new (std::nothrow) TurnRecord;
    return own_record;
}

// Guards everything below; innermost of the module's locks: nothing else is
// taken, and nothing waits for the GIL, while it is held.
pthread_mutex_t turn_lock = PTHREAD_MUTEX_INITIALIZER;
TurnRecord *queue_head = nullptr;
TurnRecord *queue_tail = nullptr;
bool turn_out = false;  // a thread holds the turn

}  // namespace

bool take_gil_turn()
{
    // Without a record of its own, or inside a lock the holder of the turn
    // may wait for, the thread takes the GIL as Python's waiters do.
    TurnRecord *record = turns_held_off ? nullptr : own();
    if (!record || record->held)
        return false;
    pthread_mutex_lock(&turn_lock);
    if (!turn_out) {
        turn_out = true;
    } else {
        record->granted = false;
        record->next = nullptr;
        if (queue_tail)
            queue_tail->next = record;
        else
            queue_head = record;
        queue_tail = record;
        while (!record->granted)
            pthread_cond_wait(&record->woken, &turn_lock);
    }
    pthread_mutex_unlock(&turn_lock);
    record->held = true;
    return true;
}

void pass_gil_turn()
{
    TurnRecord *record = own_record;
    if (!record || !record->held)
        return;
    record->held = false;
    pthread_mutex_lock(&turn_lock);
    TurnRecord *next = queue_head;
    if (next) {
        queue_head = next->next;
        if (!queue_head)
            queue_tail = nullptr;
        next->next = nullptr;
        next->granted = true;
    } else {
        turn_out = false;
    }
    pthread_mutex_unlock(&turn_lock);
    // Signalled outside the lock, so the thread woken does not wait for it.
    if (next)
        pthread_cond_signal(&next->woken);
}

void hold_off_gil_turns()
{
    ++turns_held_off;
}

void allow_gil_turns()
{
    --turns_held_off;
}

}  // namespace vornel

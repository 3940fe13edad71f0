// Turns at the GIL for server threads, handed from one to the next in the
// order they came.
//
// Python's own wait for the GIL makes every waiter wake at each switch
// interval and ask the holder to give it up: with a hundred server threads
// waiting there the holder is made to switch all the time, and each release
// wakes whichever waiter the system picks. Server threads therefore first
// wait here for a turn, each on a record of its own: the thread leaving
// Python passes its turn to the first one waiting, which then finds the GIL
// free. Only a thread with a turn takes the GIL, so application threads
// meet at most one server thread in Python's wait and get their turn at its
// switch interval as before.
//
// A thread holding a turn may keep the GIL for long (a request that
// computes) or keep its turn while it waits on something in Python (a
// sleep, a socket). One waiter, the watcher, times the turns: when no turn
// was passed for a whole switch interval, it takes one of its own and waits
// in Python's wait, which asks a computing holder to give the GIL up. The
// turns taken so end once no server thread is waiting.
#include "python_holders.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace vornel {

namespace {

enum class TurnState { none, held, given_up };

// A server thread's place in the queue. It outlives its thread: the thread
// passing a turn signals the record after letting turn_lock go, when the
// thread woken may already have run on.
struct TurnRecord {
    pthread_cond_t woken;
    bool woken_ready;
    bool granted;
    TurnRecord *next;
    TurnState state;
};

thread_local TurnRecord *own_record = nullptr;

TurnRecord *own()
{
    if (!own_record)
        own_record = new (std::nothrow) TurnRecord{};
    return own_record;
}

// Guards everything below; innermost of the module's locks: nothing else is
// taken, and nothing waits for the GIL, while it is held.
pthread_mutex_t turn_lock = PTHREAD_MUTEX_INITIALIZER;
TurnRecord *queue_head = nullptr;
TurnRecord *queue_tail = nullptr;
int turns_out = 0;            // threads holding a turn
TurnRecord *watcher = nullptr;  // the waiter timing the turns, or null
uint64_t turns_passed = 0;    // counts every turn given back
long watch_interval_ns = 5000000;

void ready(TurnRecord *record)
{
    if (record->woken_ready)
        return;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&record->woken, &attributes);
    pthread_condattr_destroy(&attributes);
    record->woken_ready = true;
}

void unlink(TurnRecord *record)
{
    TurnRecord **link = &queue_head;
    TurnRecord *previous = nullptr;
    while (*link && *link != record) {
        previous = *link;
        link = &(*link)->next;
    }
    if (!*link)
        return;
    *link = record->next;
    if (queue_tail == record)
        queue_tail = previous;
    record->next = nullptr;
}

// A new watcher, when the old one leaves the queue: the last one to come,
// which stays in the queue the longest. Called with turn_lock held.
void appoint_watcher()
{
    watcher = queue_tail;
    if (watcher)
        pthread_cond_signal(&watcher->woken);
}

timespec deadline_after(long nanoseconds)
{
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_nsec += nanoseconds;
    at.tv_sec += at.tv_nsec / 1000000000;
    at.tv_nsec %= 1000000000;
    return at;
}

// Waits in the queue until the turn is passed here, or taken as the
// watcher. Called with turn_lock held.
void wait_in_queue(TurnRecord *record)
{
    ready(record);
    record->granted = false;
    record->next = nullptr;
    if (queue_tail)
        queue_tail->next = record;
    else
        queue_head = record;
    queue_tail = record;
    if (!watcher)
        watcher = record;
    uint64_t seen = turns_passed;
    while (!record->granted) {
        if (watcher != record) {
            pthread_cond_wait(&record->woken, &turn_lock);
            seen = turns_passed;
            continue;
        }
        timespec at = deadline_after(watch_interval_ns);
        if (pthread_cond_timedwait(&record->woken, &turn_lock, &at) != ETIMEDOUT ||
            record->granted)
            continue;
        if (turns_passed != seen) {
            seen = turns_passed;
            continue;
        }
        // No turn passed for a whole interval: a holder computes or waits.
        unlink(record);
        ++turns_out;
        break;
    }
    if (watcher == record)
        appoint_watcher();
}

}  // namespace

void set_gil_turn_interval(double seconds)
{
    if (!(seconds > 0 && seconds < 1))
        return;
    pthread_mutex_lock(&turn_lock);
    watch_interval_ns = static_cast<long>(seconds * 1e9);
    pthread_mutex_unlock(&turn_lock);
}

void take_gil_turn()
{
    // Without a record of its own the thread takes the GIL as Python's
    // waiters do, out of turn.
    TurnRecord *record = own();
    if (!record)
        return;
    pthread_mutex_lock(&turn_lock);
    if (turns_out == 0)
        turns_out = 1;
    else
        wait_in_queue(record);
    record->state = TurnState::held;
    pthread_mutex_unlock(&turn_lock);
}

void pass_gil_turn()
{
    TurnRecord *record = own_record;
    if (!record || record->state != TurnState::held)
        return;
    record->state = TurnState::none;
    pthread_mutex_lock(&turn_lock);
    ++turns_passed;
    TurnRecord *next = queue_head;
    if (next) {
        queue_head = next->next;
        if (!queue_head)
            queue_tail = nullptr;
        next->next = nullptr;
        next->granted = true;
    } else {
        --turns_out;
    }
    pthread_mutex_unlock(&turn_lock);
    // Signalled outside the lock, so the thread woken does not wait for it.
    if (next)
        pthread_cond_signal(&next->woken);
}

bool give_up_gil_turn()
{
    if (!own_record || own_record->state != TurnState::held)
        return false;
    pass_gil_turn();
    own_record->state = TurnState::given_up;
    return true;
}

void take_back_gil_turn()
{
    if (own_record && own_record->state == TurnState::given_up)
        take_gil_turn();
}

}  // namespace vornel

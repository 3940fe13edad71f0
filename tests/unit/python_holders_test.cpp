/*
 * Checks that the holders of Python references, pending errors, the GIL, thread states and an APR
 * mutex undo at scope end what they took, unless it was given up before. The inner blocks make a
 * destructor run before the next check, and later blocks build on the state that earlier ones
 * left. Reference counts are compared with one read at the start, so what matters is the
 * difference and not the absolute number. Where the GIL may be released, the thread state is read
 * through current_state, which can give null.
 */
#include "python_holders.h"

#include "fixtures.h"

#include <gtest/gtest.h>

using namespace vornel;

namespace {

using HoldersTest = PythonTest;

// A record of the module's kind: it begins with the object header.
struct Record {
    PyObject_HEAD
};

TEST_F(HoldersTest, StealKeepsTheCountAndBorrowAddsOne)
{
    PyObject *list = PyList_New(0);
    ASSERT_NE(list, nullptr);
    Py_ssize_t before = Py_REFCNT(list);
    {
        // If before is 1, borrow makes the count 2, the move leaves it at 2 and the end of the
        // block brings it back to 1. The moved-from holder must be empty, or both destructors
        // would drop the same reference.
        PyRef borrowed = PyRef::borrow(list);
        EXPECT_EQ(Py_REFCNT(list), before + 1);
        PyRef moved = std::move(borrowed);
        EXPECT_FALSE(borrowed);
        EXPECT_EQ(moved.get(), list);
        EXPECT_EQ(Py_REFCNT(list), before + 1);
    }
    EXPECT_EQ(Py_REFCNT(list), before);
    PyRef owner = PyRef::steal(list);
    EXPECT_EQ(Py_REFCNT(list), before);
    // release gives the reference out without lowering the count, so the test has to drop it by
    // hand.
    PyObject *released = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_EQ(released, list);
    Py_DECREF(released);
}

TEST_F(HoldersTest, OutReplacesTheHeldReference)
{
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize("abcdef", 6));
    ASSERT_TRUE(bytes);
    // _PyBytes_Resize reads the object through this pointer, and may free it and write another in
    // its place, or null on failure. So out has to expose the holder's own slot with the object
    // still in it.
    ASSERT_EQ(_PyBytes_Resize(bytes.out(), 3), 0);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(PyBytes_GET_SIZE(bytes.get()), 3);
    EXPECT_STREQ(PyBytes_AS_STRING(bytes.get()), "abc");
}

TEST_F(HoldersTest, ObjectRefGivesTheRecordAndTheObject)
{
    PyObject *list = PyList_New(0);
    ASSERT_NE(list, nullptr);
    Py_ssize_t before = Py_REFCNT(list);
    // Record has nothing past the object header, so a list can stand in for one as long as just
    // the header is used.
    auto *record = reinterpret_cast<Record *>(list);
    {
        ObjectRef<Record> held = ObjectRef<Record>::borrow(record);
        EXPECT_EQ(held.get(), record);
        EXPECT_EQ(held.object(), list);
        EXPECT_EQ(Py_REFCNT(list), before + 1);
        held.reset();
        EXPECT_FALSE(held);
        EXPECT_EQ(Py_REFCNT(list), before);
    }
    // This takes over the reference PyList_New gave, so no Py_DECREF follows.
    ObjectRef<Record> owner = ObjectRef<Record>::steal(record);
    EXPECT_EQ(Py_REFCNT(list), before);
}

TEST_F(HoldersTest, ModuleAttributeIsAStrongReferenceOrEmpty)
{
    PyRef module = PyRef::steal(PyImport_ImportModule("sys"));
    ASSERT_TRUE(module);
    PyRef path = module_attribute(module.get(), "path");
    ASSERT_TRUE(path);
    EXPECT_TRUE(PyList_Check(path.get()));

    PyRef name = PyRef::steal(PyUnicode_InternFromString("path"));
    EXPECT_EQ(module_attribute(module.get(), name.get()).get(), path.get());

    EXPECT_FALSE(module_attribute(module.get(), "no_such_attribute"));
    EXPECT_FALSE(module_attribute(nullptr, "path"));
    // The cast picks the overload that takes the name as an object.
    EXPECT_FALSE(module_attribute(module.get(), static_cast<PyObject *>(nullptr)));
    // Python raises AttributeError for a missing name, so an empty result alone is not enough: the
    // error must be gone too.
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(HoldersTest, OptionalAttributeSetsNoErrorWhenMissing)
{
    PyRef list = PyRef::steal(PyList_New(0));
    ASSERT_TRUE(list);
    EXPECT_TRUE(optional_attribute(list.get(), "append"));
    EXPECT_FALSE(optional_attribute(list.get(), "no_such_attribute"));
    PyRef name = PyRef::steal(PyUnicode_InternFromString("append"));
    EXPECT_TRUE(optional_attribute(list.get(), name.get()));
    EXPECT_FALSE(optional_attribute(list.get(), static_cast<PyObject *>(nullptr)));
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(HoldersTest, PendingErrorIsHeldAsideAndRestored)
{
    PyErr_SetString(PyExc_ValueError, "held");
    {
        PendingError aside;
        EXPECT_FALSE(PyErr_Occurred());
        aside.restore();
    }
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();

    // One that is never restored is dropped.
    PyErr_SetString(PyExc_KeyError, "dropped");
    {
        PendingError aside;
    }
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(HoldersTest, TakenErrorIsNormalisedWithNoneForTheTraceback)
{
    PyErr_SetString(PyExc_ValueError, "taken");
    // PyErr_SetString is given a plain string, so the type check on the value below shows that
    // taking the error made it an exception instance.
    TakenError error;
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(error.is(PyExc_ValueError));
    EXPECT_FALSE(error.is(PyExc_KeyError));
    EXPECT_EQ(error.type.get(), PyExc_ValueError);
    EXPECT_TRUE(PyObject_TypeCheck(error.value.get(),
                                   reinterpret_cast<PyTypeObject *>(PyExc_ValueError)));
    // An error set from C with no Python frame running has no traceback, and None takes its place.
    EXPECT_EQ(error.traceback.get(), Py_None);

    error.restore();
    EXPECT_FALSE(error.type);
    EXPECT_FALSE(error.value);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
}

TEST_F(HoldersTest, TakenErrorWithNothingPendingRestoresNothing)
{
    TakenError error;
    EXPECT_FALSE(error.type);
    // The value is None even without an error, so the empty type is what tells that nothing was
    // pending.
    EXPECT_EQ(error.value.get(), Py_None);
    error.restore();
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(HoldersTest, GilReleaseGivesTheGilBackAtScopeEnd)
{
    EXPECT_EQ(PyGILState_Check(), 1);
    {
        GilRelease released;
        EXPECT_EQ(PyGILState_Check(), 0);
    }
    EXPECT_EQ(PyGILState_Check(), 1);
}

// The calling thread's current state, null when it has none.
PyThreadState *current_state()
{
#if PY_VERSION_HEX >= 0x030D0000
    // PyThreadState_Get ends the process when there is no current state, so an unchecked call is
    // needed to see null.
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

TEST_F(HoldersTest, GilReleaseMadeNotToReleaseLeavesTheGil)
{
    PyThreadState *main = PyThreadState_Get();
    {
        GilRelease kept(false);
        EXPECT_EQ(current_state(), main);
    }
    EXPECT_EQ(current_state(), main);
}

TEST_F(HoldersTest, GilHoldReleasesAtScopeEndUnlessHandedOver)
{
    PyThreadState *main = PyThreadState_Get();
    GilRelease released;
    {
        GilHold gil(main);
        EXPECT_EQ(current_state(), main);
        EXPECT_EQ(PyGILState_Check(), 1);
    }
    EXPECT_EQ(current_state(), nullptr);

    {
        GilHold gil(main);
        gil.release();
        EXPECT_EQ(current_state(), nullptr);
    }
    EXPECT_EQ(current_state(), nullptr);

    {
        GilHold gil(main);
        // Neither holder may release here: gil was emptied by the move and moved has handed the
        // GIL over, so main stays current past the block.
        GilHold moved = std::move(gil);
        moved.hand_over();
    }
    EXPECT_EQ(current_state(), main);
    // Taken over as held, and given back at once.
    GilHold(GilHold::Held{}).release();
    // The GIL has to be free again at this point, because released takes it back when the test
    // ends.
    EXPECT_EQ(current_state(), nullptr);
}

TEST_F(HoldersTest, GilStateHoldTakesTheGilForTheScope)
{
    GilRelease released;
    {
        GilStateHold gil;
        EXPECT_EQ(PyGILState_Check(), 1);
    }
    EXPECT_EQ(current_state(), nullptr);
}

// Thread states of a sub-interpreter, made and ended under the holders:
// each scope brings back the state current before it.
TEST_F(HoldersTest, ThreadStateSwapBringsThePreviousStateBack)
{
    PyThreadState *main = PyThreadState_Get();
    PyThreadState *sub = nullptr;
    {
        ThreadStateSwap made(nullptr);
        EXPECT_EQ(current_state(), nullptr);
        // Py_NewInterpreter makes the new state current itself. The holder must therefore bring
        // back the state it saved when made, whatever is current when the block ends.
        sub = Py_NewInterpreter();
        EXPECT_EQ(current_state(), sub);
    }
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(current_state(), main);

    {
        ThreadStateSwap in_sub(sub);
        EXPECT_EQ(current_state(), sub);
        // turn_to changes the current state but not the one to bring back, which is still main.
        in_sub.turn_to(nullptr);
        EXPECT_EQ(current_state(), nullptr);
    }
    EXPECT_EQ(current_state(), main);

    {
        ThreadStateSwap back_to_main(ThreadStateSwap::From{main});
        EXPECT_EQ(current_state(), main);
        back_to_main.turn_to(sub);
        EXPECT_EQ(current_state(), sub);
    }
    EXPECT_EQ(current_state(), main);

    // The GIL taken as the main state is given back as the state turned to.
    {
        GilRelease released;
        {
            GilHold gil(main);
            gil.turn_to(sub);
            EXPECT_EQ(current_state(), sub);
        }
        EXPECT_EQ(current_state(), nullptr);
    }
    EXPECT_EQ(current_state(), main);

    {
        ThreadStateSwap ending(sub);
        // Py_EndInterpreter needs sub to be current and leaves no state current. sub is destroyed
        // by it, so this block has to come after those that turn to sub.
        Py_EndInterpreter(sub);
        EXPECT_EQ(current_state(), nullptr);
    }
    EXPECT_EQ(current_state(), main);
    EXPECT_EQ(PyGILState_Check(), 1);
}

TEST_F(HoldersTest, MutexLockHoldsForTheScopeOrUntilUnlock)
{
    apr_thread_mutex_t *mutex = nullptr;
    // An unnested mutex refuses a second lock from the same thread, which lets trylock below show
    // whether it is held.
    ASSERT_EQ(apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_UNNESTED, pool), APR_SUCCESS);
    {
        MutexLock held(mutex);
        EXPECT_NE(apr_thread_mutex_trylock(mutex), APR_SUCCESS);
        held.unlock();
        ASSERT_EQ(apr_thread_mutex_trylock(mutex), APR_SUCCESS);
        // Adopt takes over the lock that trylock just got, without locking again. At scope end
        // adopted unlocks it, and held, already unlocked, must leave it alone.
        MutexLock adopted(mutex, MutexLock::Adopt{});
    }
    {
        MutexLock tried(mutex, MutexLock::Try{});
        EXPECT_TRUE(tried.held());
        // The mutex belongs to tried, so busy gets nothing and must not unlock it when it is
        // destroyed first.
        MutexLock busy(mutex, MutexLock::Try{});
        EXPECT_FALSE(busy.held());
    }
    ASSERT_EQ(apr_thread_mutex_trylock(mutex), APR_SUCCESS);
    apr_thread_mutex_unlock(mutex);

    // With a null mutex, both unlock and the destructor have nothing to do.
    MutexLock nothing(nullptr);
    nothing.unlock();
}

}  // namespace

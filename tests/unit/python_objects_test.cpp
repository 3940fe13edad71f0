/*
 * Checks that new_object builds a C++ record under a Python object header, and that delete_object,
 * set as the type's deallocator, ends its members with the last reference. A static type shared by
 * the tests ties the two together, and a counter shows when member destructors run.
 */
#include "python_objects.h"

#include "fixtures.h"

#include <gtest/gtest.h>

using namespace vornel;

namespace {

using ObjectsTest = PythonTest;

// It is never reset, so a test compares it with a value read beforehand.
int ends_seen = 0;

struct CountsItsEnd {
    ~CountsItsEnd() { ++ends_seen; }
};

// A record as the module's own types have them: the head, plain members
// with their defaults, holders and a member with a destructor of its own.
struct Record {
    PyObject_HEAD
    int state = 7;
    const char *text = nullptr;
    PyRef held;
    CountsItsEnd end;
};

PyTypeObject &record_type()
{
    static PyTypeObject type{};
    // A null tp_name marks the first call, so the type is set up once.
    if (!type.tp_name) {
        init_static_type(type, "test.Record", sizeof(Record), delete_object<Record>);
        EXPECT_EQ(PyType_Ready(&type), 0);
    }
    return type;
}

TEST_F(ObjectsTest, NewObjectGivesTheMembersTheirDefaultsUnderAPythonHead)
{
    ObjectRef<Record> record = new_object<Record>(&record_type());
    ASSERT_TRUE(record);
    EXPECT_EQ(Py_TYPE(record.object()), &record_type());
    EXPECT_EQ(Py_REFCNT(record.object()), 1);
    EXPECT_EQ(record->state, 7);
    EXPECT_EQ(record->text, nullptr);
    EXPECT_FALSE(record->held);
}

TEST_F(ObjectsTest, TheLastReferenceEndsTheMembersAndReleasesWhatTheyHold)
{
    PyRef list = PyRef::steal(PyList_New(0));
    ASSERT_TRUE(list);
    Py_ssize_t before = Py_REFCNT(list.get());
    int ends_before = ends_seen;
    {
        ObjectRef<Record> record = new_object<Record>(&record_type());
        ASSERT_TRUE(record);
        record->held = PyRef::borrow(list.get());
        EXPECT_EQ(Py_REFCNT(list.get()), before + 1);
        PyRef second = PyRef::borrow(record.object());
        // Two references exist here, so this reset ends nothing; second drops the last one at the
        // end of the block.
        record.reset();
        EXPECT_EQ(ends_seen, ends_before);
        EXPECT_EQ(Py_REFCNT(list.get()), before + 1);
    }
    EXPECT_EQ(ends_seen, ends_before + 1);
    EXPECT_EQ(Py_REFCNT(list.get()), before);
}

}  // namespace

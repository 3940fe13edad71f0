// Objects of the module's own Python types whose records have C++ members
// (holders, default values): Python allocates them, so the members are
// constructed and destroyed here, around the Python object's own life.
#ifndef VORNEL_PYTHON_OBJECTS_H
#define VORNEL_PYTHON_OBJECTS_H

#include "python_holders.h"

#include <new>
#include <type_traits>

namespace vornel {

// A new object of the type, its members as their initialisers give them;
// empty, with the error pending, when there is no memory. The record must
// begin with PyObject_HEAD, and the type's dealloc be delete_object<T>.
// Types made so are not subclassed: a subclass's instance is larger.
template <typename T>
ObjectRef<T> new_object(PyTypeObject *type)
{
    static_assert(std::is_standard_layout_v<T>, "the record must begin with PyObject_HEAD");
    void *memory = PyObject_Malloc(sizeof(T));
    if (!memory) {
        PyErr_NoMemory();
        return ObjectRef<T>();
    }
    // The members first, then the head: the head's fields are set last.
    T *object = new (memory) T();
    PyObject_Init(reinterpret_cast<PyObject *>(object), type);
    return ObjectRef<T>::steal(object);
}

// The dealloc of a type whose objects new_object makes.
template <typename T>
void delete_object(PyObject *self)
{
    reinterpret_cast<T *>(self)->~T();
    PyObject_Free(self);
}

}  // namespace vornel

#endif

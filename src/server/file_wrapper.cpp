// "wsgi.file_wrapper": streams a file-like object in blocks through its
// own read method and closes it with the result.
#include "file_wrapper.h"

#include <structmember.h>

#include <new>

#include <fcntl.h>
#include <sys/stat.h>

namespace vornel {

// Zeroed here and filled in by init_file_wrapper_type, which has to run before the first wrapper
// is created.
PyTypeObject FileWrapperType{};

namespace {

// Python subclasses the type, so its objects come from tp_alloc (sized for
// the subclass); wrapper_new constructs the holder, wrapper_dealloc ends it.
struct FileWrapperObject {
    // Has to come first, since as_wrapper casts between the Python object and this struct.
    PyObject_HEAD
    PyRef filelike;    // None until set up, null once closed
    int32_t blksize;
};

FileWrapperObject *as_wrapper(PyObject *object)
{
    return reinterpret_cast<FileWrapperObject *>(object);
}

PyObject *wrapper_new(PyTypeObject *type, PyObject *, PyObject *)
{
    PyObject *self = type->tp_alloc(type, 0);
    if (self) {
        // tp_alloc returns raw zeroed memory, so the holder is constructed in place. None keeps
        // the object usable if a subclass never calls this type's __init__.
        new (&as_wrapper(self)->filelike) PyRef(PyRef::borrow(Py_None));
        as_wrapper(self)->blksize = 0;
    }
    return self;
}

int wrapper_init(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"filelike", "blksize", nullptr};
    PyObject *filelike = nullptr;
    long blksize = 8192;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|l:FileWrapper",
                                     const_cast<char **>(keywords), &filelike, &blksize))
        return -1;
    // The argument is parsed as a long, which may be wider than the field: 2147483648 raises
    // OverflowError. Negative sizes pass and reach read() unchanged.
    if (blksize < INT32_MIN || blksize > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "blksize is out of range");
        return -1;
    }
    as_wrapper(self)->blksize = static_cast<int32_t>(blksize);
    // The parsed pointer is only borrowed from the arguments, so the wrapper takes its own
    // reference. Both fields are set after the checks, so a failed call leaves the object as it
    // was.
    as_wrapper(self)->filelike = PyRef::borrow(filelike);
    return 0;
}

void wrapper_dealloc(PyObject *self)
{
    // tp_free releases memory without running destructors, so the reference has to be dropped
    // first.
    as_wrapper(self)->filelike.~PyRef();
    Py_TYPE(self)->tp_free(self);
}

PyObject *wrapper_iter(PyObject *self)
{
    // The wrapper is its own iterator, so a second loop goes on from wherever the file now stands.
    return Py_NewRef(self);
}

PyObject *wrapper_next(PyObject *self)
{
    // Attributes are looked up by name and not read from the struct, so a subclass can supply its
    // own filelike or blksize. Each failed lookup has its exception replaced by a KeyError.
    PyRef filelike = PyRef::steal(PyObject_GetAttrString(self, "filelike"));
    if (!filelike) {
        PyErr_SetString(PyExc_KeyError, "file wrapper no filelike attribute");
        return nullptr;
    }
    PyRef read = PyRef::steal(PyObject_GetAttrString(filelike.get(), "read"));
    if (!read) {
        PyErr_SetString(PyExc_KeyError, "file like object has no read() method");
        return nullptr;
    }
    PyRef blksize = PyRef::steal(PyObject_GetAttrString(self, "blksize"));
    if (!blksize) {
        PyErr_SetString(PyExc_KeyError, "file wrapper has no blksize attribute");
        return nullptr;
    }
    if (!PyLong_Check(blksize.get())) {
        PyErr_SetString(PyExc_KeyError, "file wrapper blksize attribute not integer");
        return nullptr;
    }
    // An exception raised by read() itself goes on to the caller unchanged.
    PyRef block = PyRef::steal(PyObject_CallOneArg(read.get(), blksize.get()));
    if (!block)
        return nullptr;
    if (!PyBytes_Check(block.get())) {
        PyErr_SetString(PyExc_TypeError, "file like object yielded non string type");
        return nullptr;
    }
    // Only an empty block ends the iteration; a short one does not. With blocks of 8192, a file of
    // 20000 bytes typically gives 8192, 8192 and 3616 bytes, then an empty read. Null without a
    // pending exception means StopIteration.
    if (PyBytes_GET_SIZE(block.get()) == 0)
        return nullptr;  // StopIteration
    return block.release();
}

PyObject *wrapper_close(PyObject *self, PyObject *)
{
    FileWrapperObject *wrapper = as_wrapper(self);
    // A second close finds the holder null and does nothing, so the file's close is called at most
    // once through a given holder.
    if (wrapper->filelike && wrapper->filelike.get() != Py_None) {
        PyRef close = PyRef::steal(PyObject_GetAttrString(wrapper->filelike.get(), "close"));
        if (close) {
            PyRef result = PyRef::steal(PyObject_CallNoArgs(close.get()));
        }
        // A missing close method and an exception raised by it are both dropped: closing the
        // wrapper reports no error.
        PyErr_Clear();
        wrapper->filelike.reset();
    }
    Py_RETURN_NONE;
}

// After close the wrapper holds None, so iterating it fails cleanly.
PyObject *wrapper_filelike(PyObject *self, void *)
{
    PyObject *filelike = as_wrapper(self)->filelike.get();
    return Py_NewRef(filelike ? filelike : Py_None);
}

PyObject *wrapper_blksize(PyObject *self, void *)
{
    return PyLong_FromLong(as_wrapper(self)->blksize);
}

PyMethodDef wrapper_methods[] = {
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only from Python.
PyGetSetDef wrapper_attributes[] = {
    {"filelike", wrapper_filelike, nullptr, nullptr, nullptr},
    {"blksize", wrapper_blksize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A file object whose read gives the file's bytes as they are: io.FileIO,
// or io.BufferedReader over one. Subclasses may read otherwise.
bool is_plain_binary_file(PyObject *filelike)
{
    PyRef io = PyRef::steal(PyImport_ImportModule("io"));
    if (!io)
        return false;
    PyRef file_io = PyRef::steal(PyObject_GetAttrString(io.get(), "FileIO"));
    PyRef buffered = PyRef::steal(PyObject_GetAttrString(io.get(), "BufferedReader"));
    if (!file_io || !buffered)
        return false;
    // Types are compared for identity, so a subclass of either is refused.
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(filelike));
    if (type == file_io.get())
        return true;
    if (type != buffered.get())
        return false;
    // A BufferedReader may sit over any raw object, so the one below has to be a FileIO too. A
    // file from open(path, "rb") normally passes both tests.
    PyRef raw = PyRef::steal(PyObject_GetAttrString(filelike, "raw"));
    return raw && reinterpret_cast<PyObject *>(Py_TYPE(raw.get())) == file_io.get();
}

bool probe_wrapped_file(PyObject *result, WrappedFile *file)
{
    // A subclass may have its own read loop or attributes, so only the exact type may bypass
    // iteration.
    if (Py_TYPE(result) != &FileWrapperType)
        return false;
    FileWrapperObject *wrapper = as_wrapper(result);
    // A block size of 0 reads nothing at all.
    PyObject *filelike = wrapper->filelike.get();
    if (!filelike || filelike == Py_None || wrapper->blksize == 0)
        return false;
    if (!is_plain_binary_file(filelike))
        return false;
    PyRef number = PyRef::steal(PyObject_CallMethod(filelike, "fileno", nullptr));
    if (!number)
        return false;
    int descriptor = PyLong_AsLong(number.get());
    // PyLong_AsLong returns -1 on failure, so this test also catches a fileno() result that is not
    // an integer.
    if (descriptor < 0)
        return false;
    // The position comes from the Python object because buffering moves the descriptor ahead:
    // after 10 bytes are read through an 8192-byte buffer, tell() gives 10 while the descriptor
    // may stand at 8192.
    PyRef position = PyRef::steal(PyObject_CallMethod(filelike, "tell", nullptr));
    if (!position)
        return false;
    long long offset = PyLong_AsLongLong(position.get());
    if (offset < 0)
        return false;
    struct stat status;
    int flags;
    {
        // Either call may block on a slow file system, so other Python threads run meanwhile;
        // nothing in this block may touch a Python object.
        GilRelease unlocked;
        flags = fcntl(descriptor, F_GETFL);
        // Folding the failure into flags makes the test below stop before it reads a status that
        // was never filled.
        if (fstat(descriptor, &status) != 0)
            flags = -1;
    }
    // Pipes, sockets, directories and write-only descriptors are left to ordinary iteration.
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY || !S_ISREG(status.st_mode))
        return false;
    // Filled in only after every check, so false leaves *file untouched. The pointer holds no
    // reference of its own and depends on the wrapper staying open.
    file->filelike = filelike;
    file->descriptor = descriptor;
    file->position = static_cast<apr_off_t>(offset);
    file->size = static_cast<apr_off_t>(status.st_size);
    file->blksize = wrapper->blksize;
    return true;
}

}  // namespace

bool find_wrapped_file(PyObject *result, WrappedFile *file)
{
    bool found = probe_wrapped_file(result, file);
    // Whatever failed here fails again, and is reported, when the wrapper
    // is iterated.
    PyErr_Clear();
    return found;
}

void consume_wrapped_file(const WrappedFile &file)
{
    // Leaves the Python file at the end, as iterating it would have. A position already at or past
    // the end stays put: with position 500 and size 300, seeking would move it backwards.
    if (file.position < file.size) {
        PyRef moved = PyRef::steal(PyObject_CallMethod(
            file.filelike, "seek", "L", static_cast<long long>(file.size)));
        PyErr_Clear();
    }
}

void init_file_wrapper_type()
{
    init_static_type(FileWrapperType, "vornel.FileWrapper", sizeof(FileWrapperObject),
                     wrapper_dealloc);
    // Python code may subclass the type, which is why probe_wrapped_file checks for the exact one.
    FileWrapperType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    FileWrapperType.tp_new = wrapper_new;
    FileWrapperType.tp_init = wrapper_init;
    FileWrapperType.tp_alloc = PyType_GenericAlloc;
    // Matches the allocator for a type without garbage collection; the two have to be changed
    // together.
    FileWrapperType.tp_free = PyObject_Del;
    FileWrapperType.tp_iter = wrapper_iter;
    FileWrapperType.tp_iternext = wrapper_next;
    FileWrapperType.tp_methods = wrapper_methods;
    FileWrapperType.tp_getset = wrapper_attributes;
}

}  // namespace vornel

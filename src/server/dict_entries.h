// Putting entries into a dict: the environs, the event payloads and the metrics.
#ifndef VORNEL_DICT_ENTRIES_H
#define VORNEL_DICT_ENTRIES_H

#include "python_holders.h"

namespace vornel {

// Stores the value under the key; false, with the error pending, when the
// key or value is empty (making it failed) or cannot be stored. Where an
// entry may be missing, the caller clears the error once its puts are done.
inline bool put(PyObject *dict, PyObject *key, const PyRef &value)
{
    return key && value && PyDict_SetItem(dict, key, value.get()) == 0;
}

inline bool put(PyObject *dict, const PyRef &key, const PyRef &value)
{
    return put(dict, key.get(), value);
}

inline bool put(PyObject *dict, const char *key, const PyRef &value)
{
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace vornel

#endif

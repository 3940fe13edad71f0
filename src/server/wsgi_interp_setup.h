// Setting up an interpreter so that scripts find the environment they
// expect.
#ifndef VORNEL_WSGI_INTERP_SETUP_H
#define VORNEL_WSGI_INTERP_SETUP_H

#include "wsgi_interp.h"

namespace vornel {

// Makes and sets up the interpreter of a group; null name: the main one.
// Called with the GIL held in the main interpreter; the caller's thread
// state is current again on return. Null with an error pending on failure.
ObjectRef<Interpreter> build_interpreter(const char *name);

}  // namespace vornel

#endif

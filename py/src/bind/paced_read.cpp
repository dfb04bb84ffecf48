/*
 * Reads the interpreter's switch interval for ReadPace, falling back to 5 ms.
 */
#include "bind/paced_read.hpp"

#include <algorithm>

namespace vostrel::py {

bool ReadPace::read_interval() {
  return run_caller_code([this] {
    double seconds = 0.005;
    PyObject* get = PySys_GetObject("getswitchinterval");
    Ref value = get != nullptr ? Ref::steal(PyObject_CallNoArgs(get)) : Ref();
    const double s = value ? PyFloat_AsDouble(value.get()) : -1.0;
    // PyFloat_AsDouble gives -1.0 on failure, and NaN fails this test too, so both keep 5 ms; the
    // cap of an hour keeps the conversion to clock ticks in range.
    if (s >= 0.0) seconds = std::min(s, 3600.0);
    // An interrupt (a Ctrl-C raised inside a replacement) is the read's answer.
    if (PyErr_Occurred() != nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
      clear_pending_exception();
    }
    interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return true;
  });
}

}  // namespace vostrel::py

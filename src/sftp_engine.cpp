// The exported interface of the library.
#include "qzsftps.h"

extern "C" {

QZSFTPS_API const char *qzsftps_version(void)
{
    return "1.0.1";
}

} // extern "C"

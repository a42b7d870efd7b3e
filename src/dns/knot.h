// libknot and libdnssec for C++: their headers declare no C linkage.
#pragma once

extern "C" {
#include <libdnssec/binary.h>
#include <libdnssec/error.h>
#include <libdnssec/keytag.h>
#include <libknot/libknot.h>
}

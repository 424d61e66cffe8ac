#pragma once

// The contract every client library keeps (qxrtc/rtc_client.h, qxrtc/room.h), as one suite
// run against each library: the loopback, and the Janus library with a Janus behind it.
// Each library's file instantiates it with its backend.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace qxtest {

// What the suite needs beyond the interface from the library it runs against.
class ContractBackend {
public:
	virtual const char *name() const = 0;
	// Brings the library to a known state between tests, where it has a way to.
	virtual void reset() = 0;
	virtual int64_t liveObjects() const = 0;
	// Releases past zero and add-refs after the last release, of every kind.
	virtual int64_t misuses() const = 0;

protected:
	~ContractBackend() = default;
};

// Test names and messages name the library, not an address.
inline void PrintTo(ContractBackend *backend, std::ostream *out)
{
	*out << backend->name();
}

class ClientContract : public ::testing::TestWithParam<ContractBackend *> {};

} // namespace qxtest

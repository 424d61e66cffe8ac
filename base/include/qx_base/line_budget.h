#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qx_text {

// A bound on the log lines that events from outside cause (a server's events, the
// interruptions and restorations they cause): at most kLinesPerPeriod lines per kPeriod; the
// lines left out are counted and named in the next line let through. One thread.
class LineBudget {
public:
	static constexpr int kLinesPerPeriod = 20;
	static constexpr std::chrono::seconds kPeriod{5};

	// Whether a line may be written now; `text` is then prefixed with what was left out.
	bool admit(std::string &text)
	{
		const auto now = std::chrono::steady_clock::now();
		if (now - periodStart >= kPeriod) {
			periodStart = now;
			written = 0;
		}
		if (written >= kLinesPerPeriod) {
			++leftOut;
			return false;
		}
		++written;
		if (leftOut > 0) {
			text += " (" + std::to_string(leftOut) + " lines of such events left out before)";
			leftOut = 0;
		}
		return true;
	}

private:
	std::chrono::steady_clock::time_point periodStart;
	int written = 0;
	int64_t leftOut = 0;
};

} // namespace qx_text

#pragma once

#include <cstddef>
#include <utility>

namespace qxrtc {

// The first two operations of every counted object of the client library.
// An object starts with one reference, owned by whoever received it first; the
// last `release` destroys it.
class ICounted {
public:
	virtual void addRef() = 0;
	virtual void release() = 0;

protected:
	// Counted objects are destroyed by their last `release`, never through delete.
	~ICounted() = default;
};

// An owning handle on one reference to a counted object.
//
// - Copying takes a reference (`addRef`); destroying, `reset` or overwriting releases
//   the one held. Copy assignment takes the new reference before it releases the old,
//   so self-assignment and assignment from an alias of the same object are safe.
// - Moving passes the reference on and touches no count.
// - The library passes and returns handles by value: a callee that receives one owns
//   it and releases it when it returns, unless it keeps a copy.
//
// A handle is not thread-safe by itself: one handle is used by one thread at a time,
// while copies of it may live on other threads (the count is the object's business).
template <class T> class CountedRef {
public:
	CountedRef() noexcept = default;
	CountedRef(std::nullptr_t) noexcept {}

	// Takes a new reference on `object` (null gives an empty handle).
	explicit CountedRef(T *object) noexcept : object_(object)
	{
		if (object_) {
			object_->addRef();
		}
	}

	// Wraps a reference that the caller already owns, without `addRef`.
	static CountedRef adopt(T *object) noexcept
	{
		CountedRef ref;
		ref.object_ = object;
		return ref;
	}

	CountedRef(const CountedRef &other) noexcept : CountedRef(other.object_) {}
	CountedRef(CountedRef &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

	CountedRef &operator=(const CountedRef &other) noexcept
	{
		T *previous = std::exchange(object_, other.object_);
		if (object_) {
			object_->addRef();
		}
		if (previous) {
			previous->release();
		}
		return *this;
	}

	CountedRef &operator=(CountedRef &&other) noexcept
	{
		if (this != &other) {
			T *previous = std::exchange(object_, std::exchange(other.object_, nullptr));
			if (previous) {
				previous->release();
			}
		}
		return *this;
	}

	~CountedRef() { reset(); }

	void reset() noexcept
	{
		if (T *previous = std::exchange(object_, nullptr)) {
			previous->release();
		}
	}

	// Gives up the reference without releasing it; the caller now owns it.
	[[nodiscard]] T *detach() noexcept { return std::exchange(object_, nullptr); }

	T *get() const noexcept { return object_; }
	T *operator->() const noexcept { return object_; }
	T &operator*() const noexcept { return *object_; }
	explicit operator bool() const noexcept { return object_ != nullptr; }

private:
	T *object_ = nullptr;
};

} // namespace qxrtc

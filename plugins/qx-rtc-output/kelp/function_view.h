#pragma once

#include <memory>
#include <type_traits>

namespace kelp {

template <typename Signature> class FunctionView;

// A non-owning reference to a callable without arguments: two pointers, copied freely.
// It never copies, moves or allocates the callable; the callable must outlive every call
// made through the view or its copies. Only lvalues are accepted, so a view cannot be
// built over a temporary that dies at the end of the full expression.
template <typename R> class FunctionView<R()> {
public:
	template <typename F, typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FunctionView> &&
							  std::is_invocable_r_v<R, F &>>>
	FunctionView(F &function) noexcept
	    : callable(const_cast<void *>(static_cast<const void *>(std::addressof(function)))), thunk(&callThrough<F>)
	{
	}

	R operator()() const { return thunk(callable); }

private:
	template <typename F> static R callThrough(void *function)
	{
		if constexpr (std::is_void_v<R>) {
			(*static_cast<F *>(function))();
		} else {
			return (*static_cast<F *>(function))();
		}
	}

	void *callable;
	R (*thunk)(void *);
};

} // namespace kelp

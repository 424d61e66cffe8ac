// Preloaded into module tests under AddressSanitizer: libobs unloads its modules at shutdown,
// and LeakSanitizer, which reports after that, could no longer symbolise (or tell apart) what
// they allocated. Keeping every library mapped until exit lets it report true leaks.

extern "C" __attribute__((visibility("default"))) int dlclose(void *)
{
	return 0;
}

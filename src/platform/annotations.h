// Clang thread-safety annotations. They expand to nothing on other compilers.
#pragma once

#if defined(__clang__)
#define LUMO_TSA(x) __attribute__((x))
#else
// The argument vanishes unparsed here, so a misspelt lock name shows up only in a clang build.
#define LUMO_TSA(x)
#endif

#define LUMO_CAPABILITY(x) LUMO_TSA(capability(x))
#define LUMO_SCOPED_CAPABILITY LUMO_TSA(scoped_lockable)
#define LUMO_GUARDED_BY(x) LUMO_TSA(guarded_by(x))
// Covers the data pointed to; the pointer itself needs LUMO_GUARDED_BY.
#define LUMO_PT_GUARDED_BY(x) LUMO_TSA(pt_guarded_by(x))
#define LUMO_ACQUIRED_AFTER(...) LUMO_TSA(acquired_after(__VA_ARGS__))
#define LUMO_ACQUIRED_BEFORE(...) LUMO_TSA(acquired_before(__VA_ARGS__))
// Held on entry and still held on return.
#define LUMO_REQUIRES(...) LUMO_TSA(requires_capability(__VA_ARGS__))
#define LUMO_ACQUIRE(...) LUMO_TSA(acquire_capability(__VA_ARGS__))
#define LUMO_RELEASE(...) LUMO_TSA(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define LUMO_TRY_ACQUIRE(...) LUMO_TSA(try_acquire_capability(__VA_ARGS__))
#define LUMO_EXCLUDES(...) LUMO_TSA(locks_excluded(__VA_ARGS__))
#define LUMO_NO_THREAD_SAFETY_ANALYSIS LUMO_TSA(no_thread_safety_analysis)

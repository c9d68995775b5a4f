// Lock contracts for the driver, checked by clang's thread-safety analysis: the framework's
// spin-lock handle is a capability, WdfSpinLockAcquire/WdfSpinLockRelease acquire and release
// it, and the driver marks the fields a lock guards and the routines that expect it held.
// Other compilers see empty macros.
#pragma once

#if defined(__clang__)
#define KX_TSA(x) __attribute__((x))
#else
#define KX_TSA(x)
#endif

#define KX_CAPABILITY(name) KX_TSA(capability(name))
// The field is read and written only with the lock held.
#define KX_GUARDED_BY(lock) KX_TSA(guarded_by(lock))
// The routine expects the lock held by its caller, and leaves it held.
#define KX_REQUIRES(...) KX_TSA(requires_capability(__VA_ARGS__))
// The routine must be called without the lock (it takes it itself).
#define KX_EXCLUDES(...) KX_TSA(locks_excluded(__VA_ARGS__))
#define KX_ACQUIRE(...) KX_TSA(acquire_capability(__VA_ARGS__))
#define KX_RELEASE(...) KX_TSA(release_capability(__VA_ARGS__))
// The routine deliberately works without the lock; its comment says why.
#define KX_NO_THREAD_SAFETY_ANALYSIS KX_TSA(no_thread_safety_analysis)

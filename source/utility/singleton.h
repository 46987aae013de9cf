// Singleton bases.
//
// tvx::Singleton<T>: a class with one instance that its owner creates and
// deletes. Creating a second instance, or asking for the instance while none
// exists, is a programming error: it is reported on standard error and the
// process aborts (in every build).
//
// tvx::AutoCreatedSingleton<T>: a class whose one instance is created (default
// constructor) by the first call of instance() and lives to the end of the
// process; it is never deleted. Not synchronised: first use must happen on one
// thread.
#pragma once

namespace tvx {

// Tag type of the singleton bases (the spelling is the engine's own).
struct EmptySingeltonTagStruct
{
};

// Reports a misused singleton and aborts the process.
[[noreturn]] void singleton_failure(const char* what);

template <class T, class Tag = EmptySingeltonTagStruct> class Singleton
{
  public:
    // The one instance; aborts when none exists.
    static T* instance()
    {
        if (s_instance == nullptr)
            singleton_failure("instance() called while no instance exists");
        return static_cast<T*>(s_instance);
    }

    // True while an instance exists (for code that may run before set-up).
    static bool exists() { return s_instance != nullptr; }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

  protected:
    Singleton()
    {
        if (s_instance != nullptr)
            singleton_failure("a second instance was created");
        s_instance = this;
    }
    ~Singleton()
    {
        if (s_instance == this)
            s_instance = nullptr;
    }

  private:
    // Held as the base pointer: converting to T* is only done once T is built.
    static inline Singleton* s_instance = nullptr;
};

template <class T, class Tag = EmptySingeltonTagStruct> class AutoCreatedSingleton
{
  public:
    // The one instance, created on first use; never null.
    static T* instance()
    {
        if (s_instance == nullptr)
            s_instance = new T();
        return s_instance;
    }

  private:
    static inline T* s_instance = nullptr;
};

} // namespace tvx

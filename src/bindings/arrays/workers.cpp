/*
 * Runs a Python callable on native threads and waits for them with a count instead of thread joins
 * alone, since std::thread has no timed join. start raises the count for each thread and work
 * lowers it as its last step but one, then signals; wait_for_all sleeps until it reaches zero and
 * only then joins. Object and threads share the count through a shared_ptr, so a thread detached
 * at interpreter shutdown can still use it after the object has gone.
 */
#include "bindings/arrays/workers.hpp"

#include "bindings/arrays/call_session.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace lumdex::arrays {

namespace {

// What a crew's threads share with the object, which may go before they do.
struct Crew {
    std::mutex mutex;
    std::condition_variable ended;
    // Threads started and not yet finished; read and written under mutex.
    std::size_t running = 0;
};

struct Team {
    std::shared_ptr<Crew> crew = std::make_shared<Crew>();
    std::vector<std::thread> threads;
};

struct WorkersObject {
    // Null until create has allocated it, since tp_alloc zeroes the memory; deallocate relies on
    // that when the allocation fails.
    PyObject_HEAD Team* team;
};

Team& team_of(PyObject* self) noexcept { return *reinterpret_cast<WorkersObject*>(self)->team; }

// A thread of the crew: `target` is its own reference.
void work(const std::shared_ptr<Crew>& crew, PyObject* target) noexcept {
    platform::name_thread("lumdex reader");
    // An interpreter that ends before the thread gets the lock parks it (see python_code).
    const PyGILState_STATE state = python_code([] { return PyGILState_Ensure(); });
    python_code([target] {
        PyObject* const result = PyObject_CallNoArgs(target);
        if (result == nullptr) {
            // No caller is there to receive the exception, so it is reported and the thread ends
            // normally.
            PyErr_WriteUnraisable(target);
        }
        Py_XDECREF(result);
        // Both references are dropped before PyGILState_Release, while this thread may still touch
        // Python objects.
        Py_DECREF(target);
        return 0;
    });
    PyGILState_Release(state);
    {
        const std::lock_guard lock(crew->mutex);
        // Lowered after the thread state is released: a waiter that sees zero knows that no thread
        // of the crew will run Python code again.
        --crew->running;
    }
    crew->ended.notify_all();
}

PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    if ((kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) || PyTuple_GET_SIZE(args) != 0) {
        PyErr_SetString(PyExc_TypeError, "Workers() takes no arguments");
        return nullptr;
    }
    PyRef object(type->tp_alloc(type, 0));
    if (!object) {
        return nullptr;
    }
    try {
        reinterpret_cast<WorkersObject*>(object.get())->team = new Team;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return object.release();
}

// Waits for every thread to end, at most `timeout` (none: for good); with the lock held.
bool wait_for_all(Team& team, std::optional<std::chrono::duration<double>> timeout) noexcept {
    CallSession session;
    // The threads need the interpreter lock to finish target(); waiting with it held would
    // deadlock.
    return session.without_lock([&] {
        std::unique_lock lock(team.crew->mutex);
        // Checked before sleeping and after each wake-up, so threads that ended earlier and
        // spurious wake-ups are both handled.
        const auto all_ended = [&] { return team.crew->running == 0; };
        if (!timeout) {
            team.crew->ended.wait(lock, all_ended);
        } else if (!team.crew->ended.wait_for(lock, *timeout, all_ended)) {
            // The threads stay in the vector, so a later join can wait for them again.
            return false;
        }
        lock.unlock();
        for (std::thread& thread : team.threads) {
            // The timeout does not cover this step, but each thread has already left the count and
            // has little more to do than notify and return.
            thread.join();
        }
        // A std::thread can be joined once; emptying the vector lets start and join be called
        // again.
        team.threads.clear();
        return true;
    });
}

void deallocate(PyObject* self) noexcept {
    PyTypeObject* const type = Py_TYPE(self);
    if (Team* const team = reinterpret_cast<WorkersObject*>(self)->team; team != nullptr) {
        if (Py_IsFinalizing()) {
            // Threads left then may be parked for good: none is waited for.
            for (std::thread& thread : team->threads) {
                // Destroying a std::thread that is neither joined nor detached ends the process,
                // so this has to come before the delete.
                thread.detach();
            }
        } else {
            wait_for_all(*team, std::nullopt);
        }
        delete team;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* start(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !PyLong_Check(args[0]) || !PyCallable_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "start(count, target) takes an int and a callable");
        return nullptr;
    }
    const Py_ssize_t count = PyLong_AsSsize_t(args[0]);
    // PyLong_AsSsize_t returns -1 on failure too, so one test covers both: an int too large keeps
    // its OverflowError, while -3 gets the ValueError.
    if (count < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "count must not be negative");
        }
        return nullptr;
    }
    Team& team = team_of(self);
    PyObject* const target = args[1];
    Py_ssize_t started = 0;
    for (; started < count; ++started) {
        {
            const std::lock_guard lock(team.crew->mutex);
            // Counted before the thread exists. A quick thread could otherwise lower the count
            // first and wrap it below zero.
            ++team.crew->running;
        }
        // The thread's own reference, taken before the start because work may drop it before
        // emplace_back returns.
        Py_INCREF(target);
        try {
            team.threads.emplace_back(work, team.crew, target);
        } catch (const std::exception&) {
            // The system refused a thread, or the room for one: the crew is those started.
            Py_DECREF(target);
            const std::lock_guard lock(team.crew->mutex);
            // Undoes the count for the thread that never ran. With count 4 and the third start
            // refused, running rises by 2 in all and start returns 2, without an exception.
            --team.crew->running;
            break;
        }
    }
    return PyLong_FromSsize_t(started);
}

PyObject* join(PyObject* self, PyObject* timeout) noexcept {
    const double seconds = PyFloat_AsDouble(timeout);
    // -1.0 is also a legal argument, so only a pending exception marks a failure.
    if (seconds == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    const bool ended =
        wait_for_all(team_of(self), std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    return PyBool_FromLong(ended ? 1 : 0);
}

PyMethodDef methods[] = {
    {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start)), METH_FASTCALL,
     "start(count, target) -> the number of threads started, each running target()."},
    {"join", join, METH_O,
     "join(timeout) -> whether every thread has ended, waited for at most timeout seconds."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot workers_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(create)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Workers(): threads started natively; start() and join().")},
    {0, nullptr},
};

PyType_Spec workers_spec = {
    "lumdex_arrays._native.Workers",
    sizeof(WorkersObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    workers_slots,
};

} // namespace

PyObject* make_workers_type(PyObject* module) noexcept {
    return PyType_FromModuleAndSpec(module, &workers_spec, nullptr);
}

} // namespace lumdex::arrays

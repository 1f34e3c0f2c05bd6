/*
 * Hands columns of float32 values to Arrow consumers as Python capsules, without copying the
 * values. One entry wraps a schema, and the other a stream that gives that schema and a single
 * batch. Each exported structure points into a heap node kept in its private_data, and its release
 * callback frees that node. The column buffers are shared by the stream, the batch and each child
 * array, so they stay held until the last of these is released. Everything that can throw is done
 * before an output structure is filled, which keeps ownership clear when memory runs out.
 */
#include "bindings/arrays/arrow_export.hpp"

#include "bindings/py_ref.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The C data and stream interfaces' structures, laid out as every consumer expects them.
extern "C" {

// Consumers read this by position, so the order and types of the fields must not change. A null
// release marks a structure as already released or moved away, and the code below tests for that
// before it calls release.
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;
    void (*release)(ArrowSchema*);
    void* private_data;
};

// The same rules hold as for ArrowSchema. Lengths and offsets count elements, not bytes.
struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

// The callbacks get the stream itself and find their state through private_data. get_schema and
// get_next return 0 or an errno value.
struct ArrowArrayStream {
    int (*get_schema)(ArrowArrayStream*, ArrowSchema*);
    int (*get_next)(ArrowArrayStream*, ArrowArray*);
    const char* (*get_last_error)(ArrowArrayStream*);
    void (*release)(ArrowArrayStream*);
    void* private_data;
};
}

namespace lumdex::arrays {

namespace {

// The Arrow flag for a field that may hold nulls.
constexpr int64_t nullable = 2;
// The capsule keeps this pointer and does not copy the name, so it needs static storage. A
// consumer must ask for exactly this name to get the pointer out.
constexpr const char* schema_capsule = "arrow_schema";
constexpr const char* stream_capsule = "arrow_array_stream";

// An empty column still points somewhere.
const float empty_column = 0.0F;

/** What a schema says: the fields' names and units and the header, as UTF-8. */
struct Fields {
    // names[k] and units[k] belong to the same column; fields_of refuses lists of different
    // lengths, and make_schema relies on that.
    std::vector<std::string> names;
    std::vector<std::string> units;
    std::string header;
};

// Arrow's metadata: a count, then each key and value after its length, all int32 in this
// machine's byte order.
std::string metadata(std::string_view key, std::string_view value) {
    std::string out;
    const auto put = [&out](std::string_view text) {
        // The length goes in as raw bytes, so the result holds zero bytes and is read by its
        // lengths, not up to a NUL. For the key lumdex.unit and the value K it takes 4 + (4 + 11)
        // + (4 + 1) = 24 bytes.
        const auto size = static_cast<int32_t>(text.size());
        out.append(reinterpret_cast<const char*>(&size), sizeof size);
        out.append(text);
    };
    const int32_t pairs = 1;
    out.append(reinterpret_cast<const char*>(&pairs), sizeof pairs);
    put(key);
    put(value);
    return out;
}

/** One schema node and the texts it points at; a parent also owns its children's structures
 *  (a consumer may move a child out, which leaves it released here). */
struct SchemaNode {
    SchemaNode(std::string_view format_text, std::string name_text, std::string metadata_text)
        : format(format_text), name(std::move(name_text)), metadata(std::move(metadata_text)) {}

    std::string format;
    std::string name;
    std::string metadata;
    // child_pointers point into this vector, so it gets its size once and must not grow
    // afterwards.
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
};

// Frees what the structure points at, not the structure itself, which belongs to whoever holds it.
void release_schema(ArrowSchema* schema) noexcept {
    auto* const node = static_cast<SchemaNode*>(schema->private_data);
    for (ArrowSchema& child : node->children) {
        // A child that a consumer moved out has a null release here and is now the consumer's to
        // release; calling it again would free its node twice.
        if (child.release != nullptr) {
            child.release(&child);
        }
    }
    // Only after the loop, because the children's structures live inside the node.
    delete node;
    schema->release = nullptr;
}

void fill_schema(ArrowSchema& out, std::unique_ptr<SchemaNode> node) noexcept {
    // These pointers lead into the node on the heap, which stays put when its ownership moves, so
    // they hold until release_schema deletes it.
    out.format = node->format.c_str();
    out.name = node->name.c_str();
    out.metadata = node->metadata.c_str();
    out.flags = node->children.empty() ? nullable : 0;
    out.n_children = static_cast<int64_t>(node->children.size());
    out.children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
    out.dictionary = nullptr;
    out.release = release_schema;
    // Last, because the lines above still read the node through the unique_ptr. From here only
    // release frees it.
    out.private_data = node.release();
}

// Throws std::bad_alloc; `out` is left untouched then.
void make_schema(const Fields& fields, ArrowSchema& out) {
    // The format +s is a struct and f is a float32, so a plot is a struct with one field for each
    // column. The header travels as metadata of the struct, and each unit as metadata of its
    // field.
    auto node =
        std::make_unique<SchemaNode>("+s", std::string(), metadata("lumdex.header", fields.header));
    const std::size_t count = fields.names.size();
    // The children's nodes stay in unique_ptrs until nothing more can throw. Were they put into
    // structures at once, a later bad_alloc would leave them behind, since deleting the parent
    // node does not call their release.
    std::vector<std::unique_ptr<SchemaNode>> children;
    children.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        children.push_back(std::make_unique<SchemaNode>("f", fields.names[k],
                                                        metadata("lumdex.unit", fields.units[k])));
    }
    // The last allocations. The loop below only moves pointers and cannot fail.
    node->children.resize(count);
    node->child_pointers.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        fill_schema(node->children[k], std::move(children[k]));
        node->child_pointers[k] = &node->children[k];
    }
    fill_schema(out, std::move(node));
}

/** The columns' buffers, given back with the interpreter lock when the last array or stream
 *  that points at them is released, on whatever thread that is. */
class HeldBuffers {
public:
    HeldBuffers() = default;
    // A copy would release each buffer a second time.
    HeldBuffers(const HeldBuffers&) = delete;
    HeldBuffers& operator=(const HeldBuffers&) = delete;

    ~HeldBuffers() {
        // An interpreter on its way out can no longer be entered; its memory goes with it.
        if (views_.empty() || Py_IsFinalizing() != 0) {
            return;
        }
        // The releasing thread may be one that Python has never seen, or may hold the lock
        // already; PyGILState_Ensure handles both.
        const PyGILState_STATE lock = PyGILState_Ensure();
        for (Py_buffer& view : views_) {
            PyBuffer_Release(&view);
        }
        PyGILState_Release(lock);
    }

    /** Takes each column's buffer, C-contiguous and `length` binary32 values long; false with
     *  an exception set when one is not. Throws std::bad_alloc. */
    bool take(PyObject* columns, int64_t length) {
        if (!PyTuple_Check(columns)) {
            PyErr_SetString(PyExc_TypeError, "the columns must be a tuple");
            return false;
        }
        const Py_ssize_t count = PyTuple_GET_SIZE(columns);
        // Room for all the views is made first, so push_back cannot throw after a buffer was taken
        // and lose the only record of it.
        views_.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t k = 0; k < count; ++k) {
            Py_buffer view;
            if (PyObject_GetBuffer(PyTuple_GET_ITEM(columns, k), &view, PyBUF_C_CONTIGUOUS) != 0) {
                return false;
            }
            // Kept before its length is tested, so the destructor also gives back a buffer that is
            // refused.
            views_.push_back(view);
            // The length counts values and view.len counts bytes: 5 values need 20 bytes.
            if (view.len != length * static_cast<int64_t>(sizeof(float))) {
                PyErr_Format(PyExc_ValueError, "column %zd holds %zd bytes, not %lld", k, view.len,
                             static_cast<long long>(length) * 4);
                return false;
            }
        }
        return true;
    }

    // A buffer of no bytes may come with a null pointer, so an empty column gets the address of a
    // constant instead, which is never read for its value.
    const void* data(std::size_t k) const noexcept {
        return views_[k].len == 0 ? &empty_column : views_[k].buf;
    }

private:
    std::vector<Py_buffer> views_;
};

// Each node, children included, has its own share of the buffers, so a child that a consumer moved
// out stays valid after its parent is released. buffers[0] is the validity bitmap, and null there
// means that no value is missing.
struct ArrayNode {
    std::shared_ptr<const HeldBuffers> held;
    const void* buffers[2] = {nullptr, nullptr};
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
};

// Works as release_schema does: children that were moved out are skipped, and the node goes last.
void release_array(ArrowArray* array) noexcept {
    auto* const node = static_cast<ArrayNode*>(array->private_data);
    for (ArrowArray& child : node->children) {
        if (child.release != nullptr) {
            child.release(&child);
        }
    }
    // Drops this node's share of the buffers. If it was the last one, the Python buffers are given
    // back here, on the calling thread.
    delete node;
    array->release = nullptr;
}

// Takes over the node as fill_schema does. A struct array has one buffer, its validity bitmap; a
// float32 array has two, the bitmap and the values.
void fill_array(ArrowArray& out, int64_t length, int64_t n_buffers,
                std::unique_ptr<ArrayNode> node) noexcept {
    out.length = length;
    out.null_count = 0;
    out.offset = 0;
    out.n_buffers = n_buffers;
    out.n_children = static_cast<int64_t>(node->children.size());
    out.buffers = node->buffers;
    out.children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
    out.dictionary = nullptr;
    out.release = release_array;
    out.private_data = node.release();
}

// Throws std::bad_alloc; `out` is left untouched then.
void make_batch(const std::shared_ptr<const HeldBuffers>& held, std::size_t count, int64_t length,
                ArrowArray& out) {
    auto node = std::make_unique<ArrayNode>();
    node->held = held;
    // Same order as in make_schema: allocate everything first, then fill without a step that can
    // throw.
    std::vector<std::unique_ptr<ArrayNode>> children;
    children.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        auto child = std::make_unique<ArrayNode>();
        child->held = held;
        // The consumer gets the address of the column's own memory; no value is copied.
        child->buffers[1] = held->data(k);
        children.push_back(std::move(child));
    }
    node->children.resize(count);
    node->child_pointers.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        fill_array(node->children[k], length, 2, std::move(children[k]));
        node->child_pointers[k] = &node->children[k];
    }
    fill_array(out, length, 1, std::move(node));
}

// What the stream needs until it is released. The length is the number of rows, the same for every
// column.
struct StreamState {
    Fields fields;
    std::shared_ptr<const HeldBuffers> held;
    int64_t length = 0;
    bool batch_given = false;
};

int stream_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
    try {
        // Each call builds a schema with its own copies of the texts, so it may be asked for more
        // than once and may outlive the stream.
        make_schema(static_cast<StreamState*>(stream->private_data)->fields, *out);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int stream_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
    auto* const state = static_cast<StreamState*>(stream->private_data);
    if (state->batch_given) {
        // A structure with a null release is how a stream says that no batch follows, and 0 is
        // still returned because this is no error.
        out->release = nullptr; // the end of the stream
        return 0;
    }
    try {
        make_batch(state->held, state->fields.names.size(), state->length, *out);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    // Set only after the batch was made, so a call that ran out of memory can be repeated and
    // still get it.
    state->batch_given = true;
    return 0;
}

const char* stream_error(ArrowArrayStream*) noexcept {
    return nullptr; // the one failure is ENOMEM, which says it all
}

void release_stream(ArrowArrayStream* stream) noexcept {
    // Drops the stream's share of the buffers; a batch already handed out keeps its own.
    delete static_cast<StreamState*>(stream->private_data);
    stream->release = nullptr;
}

void destroy_schema_capsule(PyObject* capsule) noexcept {
    auto* const schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, schema_capsule));
    // A consumer that took the contents over has set release to null, and then only the empty
    // structure is left to free.
    if (schema->release != nullptr) {
        schema->release(schema);
    }
    delete schema;
}

void destroy_stream_capsule(PyObject* capsule) noexcept {
    auto* const stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, stream_capsule));
    // A stream that no consumer took still owns its state, and this is where that is let go.
    if (stream->release != nullptr) {
        stream->release(stream);
    }
    delete stream;
}

// The UTF-8 of a str that Arrow can carry as a NUL-terminated name; false with an exception set.
bool utf8_of(PyObject* text, const char* what, bool as_name, std::string& out) {
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %s", what, Py_TYPE(text)->tp_name);
        return false;
    }
    Py_ssize_t size = 0;
    const char* const bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes == nullptr) {
        return false;
    }
    // Copied, so the text no longer depends on the Python object.
    out.assign(bytes, static_cast<std::size_t>(size));
    // A field name is a C string, which would end early at the first NUL. Units and the header go
    // into the metadata with their lengths, so they may hold one.
    if (as_name && out.find('\0') != std::string::npos) {
        PyErr_Format(PyExc_ValueError,
                     "the name %R holds a NUL character, which an Arrow field "
                     "name cannot",
                     text);
        return false;
    }
    return true;
}

// Stops at the first text that fails, with its exception set; `out` may then be partly filled, and
// the callers give it up.
bool texts_of(PyObject* sequence, const char* what, bool as_names, std::vector<std::string>& out) {
    if (!PyTuple_Check(sequence)) {
        PyErr_Format(PyExc_TypeError, "the %s must be a tuple", what);
        return false;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(sequence);
    out.resize(static_cast<std::size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        if (!utf8_of(PyTuple_GET_ITEM(sequence, k), what, as_names,
                     out[static_cast<std::size_t>(k)])) {
            return false;
        }
    }
    return true;
}

bool fields_of(PyObject* names, PyObject* units, PyObject* header, Fields& out) {
    if (!texts_of(names, "names", true, out.names) || !texts_of(units, "units", false, out.units) ||
        !utf8_of(header, "the header", false, out.header)) {
        return false;
    }
    if (out.names.size() != out.units.size()) {
        PyErr_SetString(PyExc_ValueError, "as many units as names are needed");
        return false;
    }
    return true;
}

// Whether a consumer's requested schema is the one this batch has (metadata aside); false with
// a ValueError set when it is not.
bool meets(PyObject* requested, const Fields& fields) {
    // The schema is only looked at; the capsule still owns it. An object that is no capsule of
    // this name gives nullptr with an exception set.
    const auto* const schema =
        static_cast<const ArrowSchema*>(PyCapsule_GetPointer(requested, schema_capsule));
    if (schema == nullptr) {
        return false;
    }
    const auto refuse = [](const std::string& why) {
        PyErr_Format(PyExc_ValueError, "the requested schema cannot be met without a copy: %s",
                     why.c_str());
        return false;
    };
    // The structure is tested before its children are read: it must not have been released and
    // must be a struct.
    if (schema->release == nullptr || schema->format == nullptr ||
        std::strcmp(schema->format, "+s") != 0) {
        return refuse("a plot gives a struct of its columns");
    }
    if (schema->n_children != static_cast<int64_t>(fields.names.size())) {
        return refuse(std::to_string(schema->n_children) + " fields asked for, " +
                      std::to_string(fields.names.size()) + " kept");
    }
    for (std::size_t k = 0; k < fields.names.size(); ++k) {
        const ArrowSchema* const child = schema->children[k];
        const char* const name = child->name != nullptr ? child->name : "";
        // Compared place by place, so the same columns asked for in another order are refused too,
        // as is a name that differs only in case.
        if (fields.names[k] != name) {
            return refuse("field " + std::to_string(k) + " is named '" + fields.names[k] +
                          "', not '" + name + "'");
        }
        if (child->format == nullptr || std::strcmp(child->format, "f") != 0) {
            return refuse("field '" + fields.names[k] + "' is float32, not format '" +
                          (child->format != nullptr ? child->format : "") + "'");
        }
    }
    return true;
}

} // namespace

PyObject* arrow_schema_entry(PyObject*, PyObject* const* args, Py_ssize_t count) noexcept {
    if (count != 3) {
        PyErr_SetString(PyExc_TypeError, "arrow_schema takes names, units and header");
        return nullptr;
    }
    // The function is noexcept, so a bad_alloc that got out would end the process; it becomes a
    // MemoryError instead.
    try {
        Fields fields;
        if (!fields_of(args[0], args[1], args[2], fields)) {
            return nullptr;
        }
        // On the heap because the capsule keeps only the pointer. destroy_schema_capsule deletes
        // it.
        auto schema = std::make_unique<ArrowSchema>();
        make_schema(fields, *schema);
        PyObject* const capsule =
            PyCapsule_New(schema.get(), schema_capsule, destroy_schema_capsule);
        if (capsule == nullptr) {
            // Without a capsule no destructor will run, so the contents are released by hand, and
            // the unique_ptr then frees the structure.
            schema->release(schema.get());
            return nullptr;
        }
        // The capsule owns the struct now.
        [[maybe_unused]] const auto* const owned = schema.release();
        return capsule;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* arrow_stream_entry(PyObject*, PyObject* const* args, Py_ssize_t count) noexcept {
    if (count != 6) {
        PyErr_SetString(PyExc_TypeError, "arrow_stream takes columns, names, units, header, "
                                         "length and requested_schema");
        return nullptr;
    }
    try {
        auto state = std::make_unique<StreamState>();
        if (!fields_of(args[1], args[2], args[3], state->fields)) {
            return nullptr;
        }
        state->length = PyLong_AsLongLong(args[4]);
        // -1 is both a possible number and the sign of a failed conversion; a real -1 goes on to
        // the next test and gets the ValueError there.
        if (state->length == -1 && PyErr_Occurred() != nullptr) {
            return nullptr;
        }
        if (state->length < 0) {
            PyErr_SetString(PyExc_ValueError, "the length must not be negative");
            return nullptr;
        }
        // Tested before any buffer is taken, so a request that cannot be met leaves the columns
        // untouched.
        if (args[5] != Py_None && !meets(args[5], state->fields)) {
            return nullptr;
        }
        // make_batch reads one buffer for each name, so the two counts must agree. Something other
        // than a tuple is left for take to refuse with its TypeError.
        if (PyTuple_Check(args[0]) &&
            static_cast<std::size_t>(PyTuple_GET_SIZE(args[0])) != state->fields.names.size()) {
            PyErr_SetString(PyExc_ValueError, "as many columns as names are needed");
            return nullptr;
        }
        auto held = std::make_shared<HeldBuffers>();
        if (!held->take(args[0], state->length)) {
            // The buffers taken so far are given back as `held` goes out of scope.
            return nullptr;
        }
        state->held = std::move(held);
        // Allocated while the unique_ptr still owns the state, so a bad_alloc here loses nothing.
        // The state is handed over only once its release callback is in place.
        auto stream = std::make_unique<ArrowArrayStream>();
        stream->get_schema = stream_schema;
        stream->get_next = stream_next;
        stream->get_last_error = stream_error;
        stream->release = release_stream;
        stream->private_data = state.release();
        PyObject* const capsule =
            PyCapsule_New(stream.get(), stream_capsule, destroy_stream_capsule);
        if (capsule == nullptr) {
            // Frees the state, and with it the only share of the buffers, since no batch has been
            // made yet.
            stream->release(stream.get());
            return nullptr;
        }
        // The capsule owns the struct now.
        [[maybe_unused]] const auto* const owned = stream.release();
        return capsule;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

} // namespace lumdex::arrays

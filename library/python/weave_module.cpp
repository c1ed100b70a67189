// The Python module weave: the library's runs and volume files on numpy
// arrays. Images are (height, width, channels) arrays, row 0 first;
// volumes (side, side, side, 3) arrays indexed [z, y, x] as the VOLU
// payload stores them. The runs release the GIL; the progress callable is
// called with it, on the calling thread, and so are the signal handlers
// (Ctrl-C raises KeyboardInterrupt there and stops the run).
#include "weave/weave.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// One event of a run, as the progress callable receives it.
struct ProgressEvent {
    int level = 0;
    int32_t iteration = 0;
    // Held by value, as a callable may keep the event after the call that delivered it.
    std::string stage;
    double fraction = 0.0;
    // A Python reference, so an event may be created, copied and destroyed only while the GIL is
    // held.
    py::object image; // the level's state with intermediate=True, else None
};

const char* stageName(weave::Stage stage)
{
    switch (stage) {
    case weave::Stage::level:
        return "level";
    case weave::Stage::search:
        return "search";
    case weave::Stage::optimize:
        return "optimize";
    case weave::Stage::iteration:
        break;
    }
    return "iteration";
}

std::string typeName(py::handle object) { return py::str(py::type::handle_of(object).attr("__name__")); }

// Writes a shape as Python prints a tuple, with the trailing comma for one dimension: (5,) but (4,
// 6, 3).
std::string shapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d)
        text += (d ? ", " : "") + std::to_string(array.shape(d));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// An 8-bit copy (or the array itself) of array, C-contiguous: uint8 as
// it is, floats in [0, 1] as round(v * 255). TypeError for anything but a
// numpy array of those, ValueError for a float outside [0, 1] or NaN.
py::array_t<uint8_t> bytesOf(py::handle object, const std::string& what)
{
    if (!py::isinstance<py::array>(object))
        throw py::type_error(what + " must be a numpy array of uint8 or of floats in [0, 1], not " +
                             typeName(object));
    const py::array array = py::reinterpret_borrow<py::array>(object);
    const py::module_ numpy = py::module_::import("numpy");
    const char kind = array.dtype().kind();
    // numpy returns the same array if it is already contiguous, so the result can be the caller's
    // own memory. Code using it must only read it.
    if (kind == 'u' && array.itemsize() == 1)
        return numpy.attr("ascontiguousarray")(array);
    if (kind != 'f')
        throw py::type_error(what + " must be a numpy array of uint8 or of floats in [0, 1], not of " +
                             std::string(py::str(array.dtype())));
    // Each float width is brought to contiguous float64 first, so one flat loop serves them all,
    // whatever the strides of the input.
    const py::array_t<double> values = numpy.attr("ascontiguousarray")(array, "dtype"_a = "float64");
    py::array_t<uint8_t> bytes(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()));
    const double* v = values.data();
    uint8_t* out = bytes.mutable_data();
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        // The comparison is negated on purpose: NaN fails both tests, so it is refused here.
        // Written as v < 0 || v > 1 it would slip through to lround.
        if (!(v[i] >= 0.0 && v[i] <= 1.0))
            throw py::value_error(what + " holds " + std::to_string(v[i]) +
                                  ": float values must lie in [0, 1] (uint8 arrays hold 0 to 255)");
        // lround rounds halves away from zero: 0.5 gives 127.5 and becomes 128, 1.0 becomes 255.
        out[i] = static_cast<uint8_t>(std::lround(v[i] * 255.0));
    }
    return bytes;
}

// An image array: (H, W, 3) or (H, W, 4).
py::array_t<uint8_t> imageBytesOf(py::handle object, const std::string& what)
{
    py::array_t<uint8_t> bytes = bytesOf(object, what);
    if (bytes.ndim() != 3 || (bytes.shape(2) != 3 && bytes.shape(2) != 4))
        throw py::value_error(what + " must have the shape (height, width, 3) or (height, width, 4), not " +
                              shapeText(bytes));
    // viewOf casts these two sides to int32_t without a check of its own, so they must be bounded
    // here.
    if (bytes.shape(0) > INT32_MAX || bytes.shape(1) > INT32_MAX)
        throw py::value_error(what + " is too large: " + shapeText(bytes));
    return bytes;
}

// The view borrows the array's memory, so bytes must stay alive as long as the view is used.
// rowBytes stays 0, meaning rows without padding, which holds because bytesOf returns contiguous
// arrays. Shape order is height, width, channels.
weave::ImageView viewOf(const py::array_t<uint8_t>& bytes)
{
    weave::ImageView view;
    view.pixels = bytes.data();
    view.height = static_cast<int32_t>(bytes.shape(0));
    view.width = static_cast<int32_t>(bytes.shape(1));
    view.channels = static_cast<int32_t>(bytes.shape(2));
    return view;
}

// Copies rgb into a new array owned by Python, so the C++ buffer may go away afterwards. The
// product of shape must equal rgb.size(), since memcpy takes its length from rgb: a 4x2 image has
// shape (2, 4, 3) and 24 bytes. Needs the GIL.
py::array_t<uint8_t> arrayOf(const std::vector<uint8_t>& rgb, std::vector<py::ssize_t> shape)
{
    py::array_t<uint8_t> array(shape);
    std::memcpy(array.mutable_data(), rgb.data(), rgb.size());
    return array;
}

py::array_t<uint8_t> arrayOf(const weave::Image& image) { return arrayOf(image.rgb, {image.height, image.width, 3}); }
py::array_t<uint8_t> arrayOf(const weave::Volume& volume)
{
    // x runs fastest in the payload and the last index runs fastest in a C-ordered array, so no
    // reordering is needed: voxel (1, 0, 0) starts at byte 3 and is array[0, 0, 1].
    return arrayOf(volume.rgb, {volume.side, volume.side, volume.side, 3});
}

// Sets Python's error first, because error_already_set picks up the pending error when
// constructed. The GIL must be held. Being noreturn, it lets the cases of raiseFailure end without
// a break.
[[noreturn]] void raise(PyObject* type, const std::string& message)
{
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// A failed Result as the Python exception a caller expects.
void raiseFailure(const weave::Result& result)
{
    switch (result.status) {
    case weave::Status::ok:
        return;
    case weave::Status::invalidArgument:
        raise(PyExc_ValueError, result.message);
    case weave::Status::cannotRead:
    case weave::Status::cannotWrite:
        raise(PyExc_OSError, result.message);
    case weave::Status::outOfMemory:
        raise(PyExc_MemoryError, result.message);
    // The callback built in optionsOf never replies stop; it ends a run by throwing. The exception
    // is then raised again by the run itself and does not come through here.
    case weave::Status::stopped:
        break;
    }
    raise(PyExc_RuntimeError, result.message);
}

// The options of a run from the keyword arguments. progress is kept as a
// borrowed handle: the caller's frame holds it for the whole run.
weave::Options optionsOf(py::handle iterations, py::handle seed, py::handle threads, bool sharp, py::handle progress,
                         bool intermediate)
{
    weave::Options options;
    const py::sequence counts = py::isinstance<py::sequence>(iterations)
                                    ? py::reinterpret_borrow<py::sequence>(iterations)
                                    : throw py::type_error("iterations must be a sequence of three whole numbers, not " +
                                                           typeName(iterations));
    if (counts.size() != 3)
        throw py::value_error("iterations must hold three counts (levels 0, 1, 2), not " +
                              std::to_string(counts.size()));
    for (int level = 0; level < 3; ++level) {
        // Read as long long so that a count such as 3000000000 reaches the range check and gets
        // its message, instead of failing to fit an int32_t.
        const long long count = counts[level].cast<long long>();
        if (count < 0 || count > INT32_MAX)
            throw py::value_error("iterations[" + std::to_string(level) + "] must be from 0 to " +
                                  std::to_string(INT32_MAX) + ", not " + std::to_string(count));
        options.iterations[level] = static_cast<int32_t>(count);
    }
    // None leaves the optional unset, which selects the calendar time. Seed 0 is an ordinary seed
    // and not the same as None.
    if (!seed.is_none()) {
        const long long value = seed.cast<long long>();
        if (value < 0 || value > UINT32_MAX)
            throw py::value_error("seed must be from 0 to 4294967295, not " + std::to_string(value));
        options.seed = static_cast<uint32_t>(value);
    }
    // None keeps options.threads at 0, the OpenMP default. An explicit 0 is refused, so the
    // default has just one spelling in Python.
    if (!threads.is_none()) {
        const long long value = threads.cast<long long>();
        if (value < 1 || value > 1024)
            throw py::value_error("threads must be from 1 to 1024, not " + std::to_string(value));
        options.threads = static_cast<int32_t>(value);
    }
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be callable, not " + typeName(progress));
    options.sharp = sharp;
    // Without a callable nobody would receive the level states, so they are not requested.
    options.intermediate = intermediate && !progress.is_none();
    // Even without a callable the run looks at the signals, so that Ctrl-C
    // stops it.
    options.progress = [progress](const weave::Progress& p) {
        // The run was started with the GIL released, so it must be taken back before anything of
        // Python is touched. It is released again on return and when an exception leaves.
        py::gil_scoped_acquire gil;
        // Runs the pending signal handlers. Nonzero means one of them raised, and throwing that
        // error carries it out through the run to the Python caller.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (progress.is_none())
            return weave::Reply::carryOn;
        ProgressEvent event{p.level, p.iteration, stageName(p.stage), p.fraction, py::none()};
        // A plane run sets p.image and a solid run p.volume, and both end up in the one attribute
        // image, with three or four dimensions. The state is copied because the pointers are valid
        // only during this call.
        if (p.image)
            event.image = arrayOf(*p.image);
        if (p.volume)
            event.image = arrayOf(*p.volume);
        // The callable's return value is ignored: returning False does not stop the run, only an
        // exception does. pybind11 hands over a copy of event, so Python may keep it.
        progress(event);
        return weave::Reply::carryOn;
    };
    return options;
}

py::array_t<uint8_t> plane(py::handle exemplar, int64_t width, int64_t height, py::handle iterations, py::handle seed,
                           py::handle threads, bool sharp, py::handle progress, bool intermediate)
{
    // This local keeps the pixels alive for the whole run, as the view passed to the library only
    // points at them.
    const py::array_t<uint8_t> bytes = imageBytesOf(exemplar, "exemplar");
    // The sizes arrive as 64-bit integers and are bounded before the casts below; a width of
    // 4294967297 would otherwise turn into 1.
    if (width < 1 || width > INT32_MAX || height < 1 || height > INT32_MAX)
        throw py::value_error("width and height must be from 1 to " + std::to_string(INT32_MAX) + ", not " +
                              std::to_string(width) + " and " + std::to_string(height));
    const weave::Options options = optionsOf(iterations, seed, threads, sharp, progress, intermediate);
    weave::Image texture;
    weave::Result result;
    {
        // The inner block ends the release before raiseFailure and arrayOf, which both need the
        // GIL. Arguments are converted before it for the same reason.
        py::gil_scoped_release released;
        result = weave::synthesizePlane(viewOf(bytes), static_cast<int32_t>(width), static_cast<int32_t>(height),
                                        options, texture);
    }
    raiseFailure(result);
    return arrayOf(texture);
}

py::array_t<uint8_t> solid(py::handle exemplars, int64_t side, py::handle iterations, py::handle seed,
                           py::handle threads, bool sharp, py::handle progress, bool intermediate)
{
    static const char* const kNames[3] = {"exemplars[0] (x)", "exemplars[1] (y)", "exemplars[2] (z)"};
    py::array_t<uint8_t> bytes[3];
    // Arrays are tested first because a numpy array also passes as a sequence. A stacked array of
    // shape (3, H, W, 3) is thus refused for its four dimensions and not split into axes.
    if (py::isinstance<py::array>(exemplars)) {
        bytes[0] = imageBytesOf(exemplars, "exemplar");
        // The three entries refer to one array; only its reference count grows, the pixels are not
        // copied.
        bytes[1] = bytes[2] = bytes[0];
    } else if (py::isinstance<py::sequence>(exemplars) && !py::isinstance<py::str>(exemplars)) {
        const py::sequence axes = py::reinterpret_borrow<py::sequence>(exemplars);
        if (axes.size() != 3)
            throw py::value_error("exemplars must be one array or three (x, y, z), not " +
                                  std::to_string(axes.size()));
        for (int a = 0; a < 3; ++a)
            bytes[a] = imageBytesOf(axes[a], kNames[a]);
    } else {
        throw py::type_error("exemplars must be a numpy array or a sequence of three, not " + typeName(exemplars));
    }
    // This bound only protects the cast to int32_t. The library's own upper limit of 1290 is
    // applied in the run and comes back as a failed Result.
    if (side < 1 || side > INT32_MAX)
        throw py::value_error("side must be at least 1, not " + std::to_string(side));
    const weave::Options options = optionsOf(iterations, seed, threads, sharp, progress, intermediate);
    // The views point into bytes[0] to bytes[2], which stay in scope until the run has returned.
    const std::array<weave::ImageView, 3> views = {viewOf(bytes[0]), viewOf(bytes[1]), viewOf(bytes[2])};
    weave::Volume volume;
    weave::Result result;
    {
        py::gil_scoped_release released;
        result = weave::synthesizeSolid(views, static_cast<int32_t>(side), options, volume);
    }
    raiseFailure(result);
    return arrayOf(volume);
}

py::array_t<uint8_t> loadVolume(const std::string& path)
{
    weave::Volume volume;
    weave::Result result;
    {
        py::gil_scoped_release released;
        result = weave::loadVolume(path, volume);
    }
    raiseFailure(result);
    return arrayOf(volume);
}

void saveVolume(const std::string& path, py::handle object)
{
    // Goes through the same conversion as the exemplars, so float voxels are accepted and rounded
    // the same way.
    const py::array_t<uint8_t> bytes = bytesOf(object, "volume");
    if (bytes.ndim() != 4 || bytes.shape(3) != 3 || bytes.shape(0) != bytes.shape(1) ||
        bytes.shape(0) != bytes.shape(2))
        throw py::value_error("volume must have the shape (side, side, side, 3), not " + shapeText(bytes));
    weave::Volume volume;
    // The clamp keeps the cast in range. A side of 0 passes the shape test above and is refused by
    // weave::saveVolume, which reaches Python as ValueError.
    volume.side = static_cast<int32_t>(std::min<py::ssize_t>(bytes.shape(0), INT32_MAX));
    // The voxels are copied while the GIL is still held, so the write below uses memory that other
    // Python threads cannot change.
    volume.rgb.assign(bytes.data(), bytes.data() + bytes.size());
    weave::Result result;
    {
        py::gil_scoped_release released;
        result = weave::saveVolume(path, volume);
    }
    raiseFailure(result);
}

} // namespace

PYBIND11_MODULE(weave, m)
{
    using namespace pybind11::literals;
    m.doc() = "Plane and solid textures grown from example images (the sheetweave and solidweave synthesis).";
    m.attr("__version__") = weave::version();

    // The class must be registered for the callback to pass events to Python. It has no
    // constructor and read-only fields, so scripts receive events but cannot make or alter them.
    py::class_<ProgressEvent>(m, "Progress", "One event of a run, as the progress callable receives it.")
        .def_readonly("level", &ProgressEvent::level, "0 (coarsest) .. 2 (finest)")
        .def_readonly("iteration", &ProgressEvent::iteration, "1 .. count at this level; 0 before the first")
        .def_readonly("stage", &ProgressEvent::stage, "'level', 'search', 'optimize' or 'iteration'")
        .def_readonly("fraction", &ProgressEvent::fraction, "0 .. 1 of the stage")
        .def_readonly("image", &ProgressEvent::image,
                      "with intermediate=True, at the stages 'level' and 'iteration': the level's state")
        .def("__repr__", [](const ProgressEvent& e) {
            return "weave.Progress(level=" + std::to_string(e.level) + ", iteration=" + std::to_string(e.iteration) +
                   ", stage='" + e.stage + "', fraction=" + std::to_string(e.fraction) + ")";
        });

    // The arguments that accept None or several types are taken as plain handles, so they reach
    // optionsOf unconverted and get its messages.
    m.def("plane", &plane, "exemplar"_a, "width"_a, "height"_a, "iterations"_a = py::make_tuple(3, 3, 3),
          "seed"_a = py::none(), "threads"_a = py::none(), "sharp"_a = false, "progress"_a = py::none(),
          "intermediate"_a = false,
          R"(A plane texture grown from exemplar, as sheetweave writes it.

exemplar: uint8 array (H, W, 3) or (H, W, 4) (alpha ignored), or floats in
[0, 1] (taken as round(v * 255)); any strides. At least 25 x 25.
Returns a uint8 array (height, width, 3). The same seed, sizes, iterations
and mode give the bytes of
    sheetweave [--sharp] --seed SEED exemplar.png width height out.png i0 i1 i2
seed None takes the calendar time in seconds, as the program does.
progress(event) is called with a weave.Progress during the run; an
exception it raises (KeyboardInterrupt too) stops the run and is raised
again here. intermediate=True hands each level's state to it.)");

    m.def("solid", &solid, "exemplars"_a, "side"_a, "iterations"_a = py::make_tuple(3, 3, 3), "seed"_a = py::none(),
          "threads"_a = py::none(), "sharp"_a = false, "progress"_a = py::none(), "intermediate"_a = false,
          R"(A solid texture grown from exemplars (x, y, z), or one exemplar for all three axes.

Returns a uint8 array (side, side, side, 3) indexed [z, y, x], the payload
of the VOLU file solidweave writes for the same seed and arguments.
Arguments as for plane.)");

    m.def("load_volume", &loadVolume, "path"_a, "A VOLU file as a uint8 array (side, side, side, 3), [z, y, x].");
    m.def("save_volume", &saveVolume, "path"_a, "volume"_a,
          "Writes a (side, side, side, 3) array ([z, y, x], uint8 or floats in [0, 1]) as solidweave's VOLU file.");
}

/*
 * Runs the BERT model behind a stream interface: the CPU device count comes from
 * BRONTIX_NUM_DEVICES, tensors are typed byte buffers, a Model loads a config and a safetensors
 * file, and a Graph holds operators. A Stream has its outputs registered first, then build()
 * checks that the graph is an embedding operator followed by a model operator and starts one
 * worker thread. submit() checks every sample on the caller's thread and queues a Job. The worker
 * runs each job in passes of up to kMaxBatchTokens tokens and appends per-sample tensors to kept_
 * under mutex_. collect, wait_within and take_if_done wait for unfinished_ to reach 0 and hand
 * back what is kept, or the first failure.
 */
#include "runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "errors.hpp"
#include "safetensors.hpp"
#include "thread_pool.hpp"

namespace brontix {
namespace {

// Tokens run through the model together. Larger submissions go in several passes, so memory
// stays bounded by this whatever the number of samples.
constexpr size_t kMaxBatchTokens = 4096;

// Each sample brings six int32 tensors in this order. check_sample reads the data of only the
// first three (ids, mask, types); the three copies are checked just for device, dtype and shape.
constexpr size_t kInputsPerSample = 6;
constexpr const char *kInputNames[kInputsPerSample] = {
    "token ids",           "attention mask",      "token type ids",
    "attention mask copy", "attention mask copy", "attention mask copy"};

// The device that new models take. set_device writes it only after check_device accepts the value,
// and Model's constructor reads it once.
std::atomic<int64_t> g_current_device{0};

std::string sample_name(size_t i) { return "sample " + std::to_string(i); }

// Compares against the pid recorded at construction. An object inherited through fork() is refused
// with UsageError before any of its locks or threads are used.
void check_owner(pid_t owner, const char *what) {
  if (getpid() != owner) {
    throw UsageError(std::string(what) +
                     " was created in another process (this one was forked from it) and cannot "
                     "be used here: make a new one in this process");
  }
}

} // namespace

// ---- devices --------------------------------------------------------------------------------

int64_t device_count() {
  // Read once: the number of devices is fixed for the life of the process.
  struct Setting {
    std::string text;
    int64_t count;
  };
  // A bad value is kept as count -1 together with its text, so each call throws InputError for it
  // rather than returning a count.
  static const Setting setting = [] {
    const char *env = std::getenv("BRONTIX_NUM_DEVICES");
    if (!env || !*env)
      return Setting{"", 1};
    char *end = nullptr;
    long long n = std::strtoll(env, &end, 10);
    // The text must parse to its end in base 10 and lie in 1 to 1024: "4" gives 4, while "4x", "0"
    // or "2000" give -1.
    return Setting{env, (*end == '\0' && n > 0 && n <= 1024) ? static_cast<int64_t>(n) : -1};
  }();
  if (setting.count < 0) {
    throw InputError("BRONTIX_NUM_DEVICES is '" + setting.text +
                     "', expected a number of devices from 1 to 1024");
  }
  return setting.count;
}

void check_device(int64_t device) {
  const int64_t count = device_count();
  // With two devices and device 3, the message names "2 CPU devices (0 to 1)".
  if (device < 0 || device >= count) {
    throw InputError("device " + std::to_string(device) + " is absent: brontix presents " +
                     std::to_string(count) + " CPU device" +
                     (count == 1 ? " (0)" : "s (0 to " + std::to_string(count - 1) + ")") +
                     "; BRONTIX_NUM_DEVICES sets how many");
  }
}

void set_device(int64_t device) {
  check_device(device);
  g_current_device = device;
}

int64_t current_device() { return g_current_device; }

// ---- tensors --------------------------------------------------------------------------------

const char *dtype_name(DType dtype) {
  switch (dtype) {
  case DType::kInt32:
    return "int32";
  case DType::kInt64:
    return "int64";
  case DType::kFloat32:
    return "float32";
  case DType::kFloat64:
    return "float64";
  }
  return "?";
}

size_t dtype_size(DType dtype) {
  // Any dtype that is not one of the 4-byte ones is taken as 8 bytes, which covers int64 and
  // float64.
  return (dtype == DType::kInt32 || dtype == DType::kFloat32) ? 4 : 8;
}

// The element count is the product of the dims, so an empty shape gives 1 element and a 0 dim
// gives an empty buffer.
Tensor::Tensor(DType dtype, std::vector<int64_t> shape, int64_t device)
    : dtype_(dtype), shape_(std::move(shape)), device_(device) {
  size_ = 1;
  for (int64_t d : shape_)
    size_ *= static_cast<size_t>(d);
  data_.resize(size_ * dtype_size(dtype));
}

std::string Tensor::shape_text() const {
  std::string out = "(";
  for (size_t i = 0; i < shape_.size(); ++i)
    out += (i ? ", " : "") + std::to_string(shape_[i]);
  // A one-dim shape prints in tuple form with a trailing comma, as (5,). Others print as (1, 7).
  return out + (shape_.size() == 1 ? ",)" : ")");
}

std::string Tensor::describe() const {
  return std::string(dtype_name(dtype_)) + " " + shape_text() + " on device " +
         std::to_string(device_);
}

// ---- model and operators ----------------------------------------------------------------------

ModelFiles files_for_prefix(const std::string &prefix) {
  return {prefix + ".json", prefix + ".safetensors"};
}

// The config is loaded first because load_bert_weights needs it to read the weights.
// prepare_bert_weights then lays the weights out for the products. The safetensors file object
// goes out of scope when the constructor returns.
Model::Model(ModelFiles files, int64_t batch_size)
    : owner_pid_(getpid()), files_(std::move(files)), device_(current_device()),
      batch_size_(batch_size) {
  config_ = load_bert_config(files_.config);
  safetensors::File weights(files_.weights);
  weights_ = load_bert_weights(weights, config_);
  prepare_bert_weights(weights_);
}

std::string Model::describe() const {
  const BertConfig &c = config_;
  return std::string(c.architecture_name()) + " from " + files_.weights + " (" +
         std::to_string(c.num_hidden_layers) + " layers, hidden " + std::to_string(c.hidden_size) +
         ", " + std::to_string(c.num_attention_heads) + " heads" +
         (c.classifies() ? ", " + std::to_string(c.num_labels) + " labels" : "") + ") on device " +
         std::to_string(device_) + ", batch size " + std::to_string(batch_size_);
}

void Model::check_process() const { check_owner(owner_pid_, "the model"); }

std::string Operator::describe() const { return "BERT embedding operator"; }

std::string ModelOperator::describe() const { return "model operator of " + model_->describe(); }

// Operators are compared by pointer, not by content. Each one is refused if the graph already
// holds it or if it appears earlier in ops itself. All checks run before anything is inserted, so
// a refused call adds nothing.
void Graph::add_operators(const std::vector<OperatorPtr> &ops) {
  for (size_t i = 0; i < ops.size(); ++i) {
    auto seen = [&](const std::vector<OperatorPtr> &list, size_t end) {
      return std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](const OperatorPtr &o) { return o == ops[i]; });
    };
    if (seen(operators_, operators_.size()) || seen(ops, i)) {
      throw InputError("the " + ops[i]->describe() + " is already in the graph");
    }
  }
  operators_.insert(operators_.end(), ops.begin(), ops.end());
}

// ---- streams --------------------------------------------------------------------------------

struct Stream::Job {
  // The SampleInput entries point into these tensors' data, so the tensors must live as long as
  // the job.
  std::vector<std::vector<TensorPtr>> tensors; // keeps the inputs alive
  std::vector<SampleInput> samples;
};

namespace {

// Checks one sample's six tensors against the model and returns its real tokens.
SampleInput check_sample(size_t index, std::vector<TensorPtr> &inputs, const Model &model,
                         bool copy) {
  const std::string who = sample_name(index);
  if (inputs.size() != kInputsPerSample) {
    throw InputError(
        who + " has " + std::to_string(inputs.size()) +
        " inputs, expected 6: token ids, attention mask, token type ids and the attention mask "
        "three more times");
  }
  for (size_t j = 0; j < kInputsPerSample; ++j) {
    const Tensor &t = *inputs[j];
    const std::string what = who + " input " + std::to_string(j) + " (" + kInputNames[j] + ")";
    if (t.device() != model.device()) {
      throw InputError(what + " is on device " + std::to_string(t.device()) +
                       ", the model on device " + std::to_string(model.device()));
    }
    if (t.dtype() != DType::kInt32) {
      throw InputTypeError(what + " has dtype " + dtype_name(t.dtype()) + ", expected int32");
    }
    if (t.shape().size() != 2 || t.shape()[0] != 1) {
      throw InputError(what + " has shape " + t.shape_text() + ", expected (1, seq)");
    }
    if (t.shape() != inputs[0]->shape()) {
      throw InputError(what + " has shape " + t.shape_text() + " but the token ids have " +
                       inputs[0]->shape_text());
    }
    if (copy)
      inputs[j] = std::make_shared<const Tensor>(t);
  }
  const size_t seq = static_cast<size_t>(inputs[0]->shape()[1]);
  if (seq == 0)
    throw InputError(who + " has an empty sequence: its inputs have shape (1, 0)");

  const int32_t *mask = inputs[1]->as<int32_t>();
  size_t length = 0;
  for (size_t t = 0; t < seq; ++t) {
    if (mask[t] != 0 && mask[t] != 1) {
      throw InputError(who + ": attention mask holds " + std::to_string(mask[t]) + " at position " +
                       std::to_string(t) + ", expected 0 or 1");
    }
    // length is one past the last 1, not the count of 1s. A mask of 1 1 0 1 0 gives length 4, so
    // the 0 at position 2 still lies inside the sample.
    if (mask[t] == 1)
      length = t + 1;
  }
  if (length == 0)
    throw InputError(who + ": attention mask holds no 1, so the sample has no token to attend to");

  const BertConfig &c = model.config();
  if (static_cast<int64_t>(length) > c.max_position_embeddings) {
    throw InputError(who + " has " + std::to_string(length) +
                     " real tokens (last mask 1 at position " + std::to_string(length - 1) +
                     "), more than the model's limit of " +
                     std::to_string(c.max_position_embeddings) +
                     " tokens (max_position_embeddings, the rows of its position table)");
  }
  const int32_t *ids = inputs[0]->as<int32_t>();
  const int32_t *types = inputs[2]->as<int32_t>();
  // Ids and types are checked only up to length. Positions after the last 1 are not checked here.
  for (size_t t = 0; t < length; ++t) {
    if (ids[t] < 0 || ids[t] >= c.vocab_size) {
      throw InputError(who + ": token id " + std::to_string(ids[t]) + " at position " +
                       std::to_string(t) + " is outside the vocabulary of " +
                       std::to_string(c.vocab_size) + " ids");
    }
    if (types[t] < 0 || types[t] >= c.type_vocab_size) {
      throw InputError(who + ": token type " + std::to_string(types[t]) + " at position " +
                       std::to_string(t) + " is outside the " + std::to_string(c.type_vocab_size) +
                       " token types of the model");
    }
  }
  return {ids, types, mask, length};
}

} // namespace

// The condition variable is held through a unique_ptr so that the destructor of a forked copy can
// let go of it without destroying it.
Stream::Stream(std::shared_ptr<const Graph> graph, BalanceMode)
    : graph_(std::move(graph)), owner_pid_(getpid()),
      changed_(std::make_unique<std::condition_variable>()) {}

Stream::~Stream() {
  // Destroying a std::thread that is still joinable calls std::terminate. For that reason the
  // handle is moved into a heap thread that is never deleted.
  if (getpid() != owner_pid_) {
    // A forked child: the worker thread is not in this process, and the lock and condition
    // variable may be as the parent's threads left them at the fork. Touch neither; the thread
    // object and the condition variable are left behind unfreed.
    if (worker_.joinable())
      static_cast<void>(new std::thread(std::move(worker_)));
    static_cast<void>(changed_.release());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stop_ is set under the lock so the worker's wait predicate cannot miss it. run_job also
    // reads stop_ between passes and abandons the job.
    stop_ = true;
  }
  changed_->notify_all();
  if (worker_.joinable())
    worker_.join();
}

void Stream::check_usable() const {
  check_owner(owner_pid_, "the stream");
  check_compute_pool_running();
}

// Linear search by raw pointer. The index of an output is its position in outputs_, and kept_ uses
// the same index.
int Stream::slot(const Operator *op) const {
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (outputs_[i].get() == op)
      return static_cast<int>(i);
  }
  return -1;
}

void Stream::register_output(const OperatorPtr &op) {
  check_usable();
  // kept_ is sized to outputs_ at build time, so registering afterwards is refused. Registering an
  // operator twice leaves a single slot.
  if (built_)
    throw UsageError("the stream is built: register operator outputs before build()");
  const auto &ops = graph_->operators();
  if (std::find(ops.begin(), ops.end(), op) == ops.end()) {
    throw InputError("the " + op->describe() + " is not in the stream's graph");
  }
  if (slot(op.get()) < 0)
    outputs_.push_back(op);
}

void Stream::build() {
  check_usable();
  if (built_)
    return;
  const auto &ops = graph_->operators();
  if (ops.size() != 2 || ops[0]->kind() != Operator::Kind::kBertEmbedding ||
      ops[1]->kind() != Operator::Kind::kModel) {
    std::string held;
    for (const auto &op : ops)
      held += (held.empty() ? "" : ", ") + op->describe();
    throw InputError("a stream runs a graph of a BERT embedding operator followed by a model "
                     "operator; this graph holds " +
                     (held.empty() ? std::string("no operator") : held));
  }
  embedding_op_ = ops[0];
  model_op_ = std::static_pointer_cast<const ModelOperator>(ops[1]);
  model_op_->model()->check_process();
  // kept_ gets one list per registered output, and the worker is started only after embedding_op_
  // and model_op_ are set, since run_job reads both.
  kept_.resize(outputs_.size());
  worker_ = std::thread([this] { worker_loop(); });
  pthread_setname_np(worker_.native_handle(), "brontix-stream");
  built_ = true;
}

// Every sample is checked before anything is queued, so one bad sample throws and queues none of
// the submission. An empty submission still queues a job and counts as unfinished.
void Stream::submit(std::vector<std::vector<TensorPtr>> samples) {
  check_usable();
  if (!built_)
    throw UsageError("the stream is not built: call build() before run_async()");
  auto job = std::make_unique<Job>();
  job->samples.reserve(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    job->samples.push_back(check_sample(i, samples[i], *model_op_->model(), graph_->do_copy()));
  }
  job->tensors = std::move(samples);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    // unfinished_ counts jobs queued or running. Only the worker lowers it, and only after a job
    // ends.
    ++unfinished_;
  }
  changed_->notify_all();
}

size_t Stream::output_slot(const OperatorPtr &op) const {
  const int index = slot(op.get());
  if (index < 0) {
    throw UsageError(
        "the " + op->describe() +
        " has no registered output on this stream: call register_operator_output() before build()");
  }
  return static_cast<size_t>(index);
}

// Called with mutex_ held. A failure is reported once: it is cleared, and all outputs kept from
// the failed round are dropped with it.
std::vector<SampleOutputs> Stream::take_outputs(size_t index) {
  if (failure_) {
    // The outputs kept belong to the submissions of this failed read, not to the next one.
    for (auto &outputs : kept_)
      outputs.clear();
    std::exception_ptr failure = failure_;
    failure_ = nullptr;
    std::rethrow_exception(failure);
  }
  if (kept_.empty())
    return {};
  // After the move, clear() leaves the slot in a known empty state, since a moved-from vector's
  // contents are not specified.
  std::vector<SampleOutputs> out = std::move(kept_[index]);
  kept_[index].clear();
  return out;
}

std::vector<SampleOutputs> Stream::collect(const OperatorPtr &op) {
  check_usable();
  const size_t index = output_slot(op);
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits until every submitted job has finished, not just the oldest one.
  changed_->wait(lock, [&] { return unfinished_ == 0; });
  return take_outputs(index);
}

bool Stream::wait_within(const OperatorPtr &op, std::chrono::milliseconds timeout) {
  check_usable();
  // Called only so that an unregistered operator throws. The result and the outputs stay
  // untouched.
  output_slot(op);
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns true once all jobs are done. The outputs stay kept until collect or take_if_done takes
  // them.
  return changed_->wait_for(lock, timeout, [&] { return unfinished_ == 0; });
}

std::optional<std::vector<SampleOutputs>> Stream::take_if_done(const OperatorPtr &op) {
  check_usable();
  const size_t index = output_slot(op);
  std::lock_guard<std::mutex> lock(mutex_);
  if (unfinished_ != 0)
    return std::nullopt;
  return take_outputs(index);
}

// The returned outputs go in front of any that arrived since, which keeps submission order. An
// empty list returns before the operator is even checked.
void Stream::give_back(const OperatorPtr &op, std::vector<SampleOutputs> outputs) {
  if (outputs.empty())
    return;
  const size_t index = output_slot(op);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SampleOutputs> &kept = kept_[index];
  outputs.insert(outputs.end(), std::make_move_iterator(kept.begin()),
                 std::make_move_iterator(kept.end()));
  kept = std::move(outputs);
}

void Stream::worker_loop() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // stop_ is tested before the queue is read, so jobs still queued when the stream is dropped
      // are discarded, not run.
      changed_->wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_)
        return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::exception_ptr failure;
    try {
      run_job(*job);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the first failure is kept; later ones are dropped. unfinished_ is lowered even when a
      // job fails, so waiters wake either way.
      if (failure && !failure_)
        failure_ = failure;
      --unfinished_;
    }
    changed_->notify_all();
  }
}

void Stream::run_job(Job &job) {
  const Model &model = *model_op_->model();
  const BertConfig &c = model.config();
  const int64_t width = static_cast<int64_t>(bert_output_width(c));
  const int64_t h = c.hidden_size;
  const int model_slot = slot(model_op_.get());
  const int embedding_slot = slot(embedding_op_.get());
  auto float_tensor = [&](std::vector<int64_t> shape, const float *data) {
    auto t = std::make_shared<Tensor>(DType::kFloat32, std::move(shape), model.device());
    std::memcpy(t->mutable_data(), data, t->size() * sizeof(float));
    return TensorPtr(t);
  };

  // Whatever the job runs between its products counts as the pool's work too, so that when the
  // pool stops no step of it is left running.
  ThreadPool &pool = compute_pool();
  // Taken once for the whole job, so the pool counts the work between the products as running.
  ThreadPool::Hold hold(pool);
  std::vector<std::vector<SampleOutputs>> made(outputs_.size());
  std::vector<float> result, embedded;
  for (size_t first = 0; first < job.samples.size();) {
    if (stop_)
      return; // the stream is being dropped: nobody will read the rest
    size_t end = first, tokens = 0;
    // Samples are packed in order until the next one would pass kMaxBatchTokens. Lengths 3000,
    // 2000 and 500 run as [3000] and then [2000, 500]. A single sample longer than the limit still
    // runs, alone, because end == first admits it.
    while (end < job.samples.size() &&
           (end == first || tokens + job.samples[end].length <= kMaxBatchTokens)) {
      tokens += job.samples[end++].length;
    }
    const size_t count = end - first;
    result.resize(count * static_cast<size_t>(width));
    bert_forward(c, model.weights(), Span<const SampleInput>(job.samples.data() + first, count),
                 workspace_, pool, MatrixView(result.data(), count, static_cast<size_t>(width)),
                 embedding_slot >= 0 ? &embedded : nullptr);

    // embedded holds the batch's samples one after another, n × h floats each with n the sample's
    // length, so the pointer moves by n × h per sample.
    const float *embedded_row = embedded.data();
    for (size_t i = 0; i < count; ++i) {
      const int64_t n = static_cast<int64_t>(job.samples[first + i].length);
      if (model_slot >= 0) {
        made[static_cast<size_t>(model_slot)].push_back(
            {float_tensor({1, width}, result.data() + i * static_cast<size_t>(width))});
      }
      if (embedding_slot >= 0) {
        made[static_cast<size_t>(embedding_slot)].push_back(
            {float_tensor({1, n, h}, embedded_row)});
        embedded_row += n * h;
      }
    }
    first = end;
  }

  // Results reach kept_ only after the whole job has run. A job that throws or stops early adds
  // none of its passes.
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < made.size(); ++i) {
    for (auto &sample : made[i])
      kept_[i].push_back(std::move(sample));
  }
}

} // namespace brontix

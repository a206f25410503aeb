// The runtime's objects as its interface presents them: CPU devices, tensors, the compiled model,
// operators, graphs and streams. Plain C++; bindings.cpp makes them visible to Python.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bert_config.hpp"
#include "bert_forward.hpp"
#include "bert_weights.hpp"

namespace brontix {

// ---- devices --------------------------------------------------------------------------------

// CPU devices presented: BRONTIX_NUM_DEVICES if set, else 1.
int64_t device_count();
// Throws InputError naming the device when it is absent.
void check_device(int64_t device);
void set_device(int64_t device);
int64_t current_device();

// ---- tensors --------------------------------------------------------------------------------

enum class DType { kInt32, kInt64, kFloat32, kFloat64 };
const char *dtype_name(DType dtype);
size_t dtype_size(DType dtype);

// An immutable block of host memory standing for a device tensor.
class Tensor {
public:
  Tensor(DType dtype, std::vector<int64_t> shape, int64_t device);

  DType dtype() const { return dtype_; }
  const std::vector<int64_t> &shape() const { return shape_; }
  int64_t device() const { return device_; }
  size_t size() const { return size_; } // elements
  const void *data() const { return data_.data(); }
  void *mutable_data() { return data_.data(); }
  template <class T> const T *as() const { return static_cast<const T *>(data()); }

  // "(1, 8)"
  std::string shape_text() const;
  // "int32 (1, 8) on device 0"
  std::string describe() const;

private:
  DType dtype_;
  std::vector<int64_t> shape_;
  int64_t device_;
  size_t size_;
  std::vector<unsigned char> data_;
};
using TensorPtr = std::shared_ptr<const Tensor>;

// ---- model and operators ----------------------------------------------------------------------

struct ModelFiles {
  std::string config;
  std::string weights;
};
ModelFiles files_for_prefix(const std::string &prefix);

class Model {
public:
  // Loads both files on the current device. batch_size is the caller's intended samples per
  // submission; any number is accepted, since a stream takes submissions of any size.
  Model(ModelFiles files, int64_t batch_size);

  const BertConfig &config() const { return config_; }
  const BertWeights &weights() const { return weights_; }
  int64_t device() const { return device_; }
  int64_t batch_size() const { return batch_size_; }
  std::string describe() const;
  // Throws UsageError when called in a process forked from the one that loaded the model.
  void check_process() const;

private:
  pid_t owner_pid_;
  ModelFiles files_;
  BertConfig config_;
  BertWeights weights_;
  int64_t device_;
  int64_t batch_size_;
};

class Operator {
public:
  enum class Kind { kBertEmbedding, kModel };
  explicit Operator(Kind kind) : kind_(kind) {}
  virtual ~Operator() = default;
  Kind kind() const { return kind_; }
  virtual std::string describe() const;

private:
  Kind kind_;
};

class ModelOperator : public Operator {
public:
  explicit ModelOperator(std::shared_ptr<const Model> model)
      : Operator(Kind::kModel), model_(std::move(model)) {}
  const std::shared_ptr<const Model> &model() const { return model_; }
  std::string describe() const override;

private:
  std::shared_ptr<const Model> model_;
};

using OperatorPtr = std::shared_ptr<const Operator>;

class Graph {
public:
  explicit Graph(bool do_copy) : do_copy_(do_copy) {}
  // Appends the operators in order; an operator already in the graph is refused.
  void add_operators(const std::vector<OperatorPtr> &ops);
  const std::vector<OperatorPtr> &operators() const { return operators_; }
  bool do_copy() const { return do_copy_; }

private:
  bool do_copy_;
  std::vector<OperatorPtr> operators_;
};

// ---- streams --------------------------------------------------------------------------------

// ONCE: the samples of one submission are balanced over the compute threads once, as one batch.
enum class BalanceMode { kOnce };

using SampleOutputs = std::vector<TensorPtr>;

class Stream {
public:
  Stream(std::shared_ptr<const Graph> graph, BalanceMode mode);
  // Stops the worker at the next pass and waits for it (the caller should not hold locks the
  // worker may need). In a forked child, whose copy has no worker, waits for nothing.
  ~Stream();
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  // Every call below throws PoolStopped once the compute pool is stopped (the interpreter is
  // exiting): a job under way then ends at its next step and is never read.

  // Keeps the outputs of `op`, an operator of the graph, for collect(). Before build() only.
  void register_output(const OperatorPtr &op);
  // Checks the graph (a BERT embedding operator, then a model operator) and starts the stream.
  void build();
  // Checks every sample synchronously, then queues them all as one batch and returns.
  void submit(std::vector<std::vector<TensorPtr>> samples);
  // Waits for everything submitted, then hands over the outputs of `op` kept so far, one entry
  // per sample in submission order. Rethrows a failure of the computation, after discarding
  // every output kept so far: the next read answers only what is submitted after this one.
  std::vector<SampleOutputs> collect(const OperatorPtr &op);
  // Waits at most `timeout` for everything submitted; returns whether it is all done. Takes
  // nothing, and refuses an operator as collect() does.
  bool wait_within(const OperatorPtr &op, std::chrono::milliseconds timeout);
  // As collect() if everything submitted is done; otherwise returns nothing, at once.
  std::optional<std::vector<SampleOutputs>> take_if_done(const OperatorPtr &op);
  // Puts outputs of `op` that a read took back in front of those kept since, for the next read to
  // answer: the read could not hand them over.
  void give_back(const OperatorPtr &op, std::vector<SampleOutputs> outputs);

private:
  struct Job;
  // Throws UsageError in a process forked from the one that made the stream, PoolStopped once
  // the compute pool is stopped.
  void check_usable() const;
  // Index of op among the registered outputs, or -1.
  int slot(const Operator *op) const;
  // Throws UsageError unless op has a registered output; returns its index.
  size_t output_slot(const OperatorPtr &op) const;
  // Hands over the outputs of slot `index`, or rethrows a failure. With mutex_ held, everything
  // submitted done.
  std::vector<SampleOutputs> take_outputs(size_t index);
  void worker_loop();
  void run_job(Job &job);

  std::shared_ptr<const Graph> graph_;
  std::vector<OperatorPtr> outputs_; // registered operators
  OperatorPtr embedding_op_;         // the graph's operators as build() found them
  std::shared_ptr<const ModelOperator> model_op_;
  bool built_ = false;

  pid_t owner_pid_;
  std::mutex mutex_;
  // On the heap, so that a forked child can leave it alone: destroying a condition variable that
  // the parent's worker was waiting on would wait for that worker forever.
  std::unique_ptr<std::condition_variable> changed_;
  std::deque<std::unique_ptr<Job>> queue_;
  size_t unfinished_ = 0;
  std::exception_ptr failure_;
  std::vector<std::vector<SampleOutputs>> kept_; // per registered operator
  std::atomic<bool> stop_{false};                // set under mutex_; read between passes
  std::thread worker_;
  Workspace workspace_; // worker thread only
};

} // namespace brontix

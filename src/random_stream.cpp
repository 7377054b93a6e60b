// The run-level random source: numbers taken from a generator into a queue.
#include "velmstructs/random_stream.h"

#include <cstdlib>
#include <utility>

namespace Velmstructs {

RandomStream::RandomStream() : generator_([] { return std::rand(); }) {}

RandomStream::RandomStream(std::function<int()> generator) : generator_(std::move(generator)) {}

int RandomStream::next() {
  ++consumed_;
  if (queue_.empty()) return generator_();
  int value = queue_.front();
  queue_.pop_front();
  return value;
}

int RandomStream::peek(std::size_t ahead) {
  while (queue_.size() <= ahead) queue_.push_back(generator_());
  return queue_[ahead];
}

}  // namespace Velmstructs

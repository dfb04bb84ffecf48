#include "util/thread_scratch.hpp"

#include <pthread.h>

#include <atomic>

namespace vostrel::detail {

namespace {

// Run by the C library as the thread ends, after its thread_local destructors.
void free_thread_scratch(void* head) {
  for (auto* node = static_cast<ScratchNode*>(head); node != nullptr;) {
    ScratchNode* next = node->next;
    node->destroy(node);
    node = next;
  }
}

pthread_key_t g_scratch_key;
// Made while the module loads, before any thread of ours runs. Another
// library may have taken every key by then: scratch is then made per use.
const bool g_scratch_key_made = pthread_key_create(&g_scratch_key, &free_thread_scratch) == 0;
std::atomic<bool> g_without_key{false};

}  // namespace

bool adopt_thread_scratch(ScratchNode* node) {
  if (!g_scratch_key_made || g_without_key.load(std::memory_order_relaxed)) return false;
  node->next = static_cast<ScratchNode*>(pthread_getspecific(g_scratch_key));
  return pthread_setspecific(g_scratch_key, node) == 0;
}

void scratch_without_key_for_testing(bool on) { g_without_key.store(on, std::memory_order_relaxed); }

}  // namespace vostrel::detail

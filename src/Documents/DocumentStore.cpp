#include "DocumentStore.h"

DocumentStore::DocumentStore() : d(nullptr), m_thread(nullptr) {}
DocumentStore::~DocumentStore() = default;

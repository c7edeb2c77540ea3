/*
 * The linked list: a singly linked chain of nodes, each owning a zero-filled
 * buffer. Every positional operation walks from the head. Unlike the other
 * containers all its functions are public; new nodes always go to the end,
 * whatever index add or set is given.
 */
#include <stdlib.h>
#include <string.h>

#include "foundation/containers/TAVOMisc.h"
#include "foundation/log/CSLog.h"

// Has to run before the other functions, which trust head and size as they find them. It drops
// whatever chain head pointed to without freeing it, so a list in use goes through deleteVList
// first.
int initVList(list* l)
{
    if (l == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    l->populate = populateVList;
    l->add = addToVList;
    l->set = setToVList;
    l->get = getFromVList;
    l->remove = removeFromVList;
    l->destroy = deleteVList;
    l->getSize = getVListSize;
    l->size = 0;
    l->head = NULL;
    return 0;
}

int initTAVOList(list* l)
{
    return initVList(l);
}

int deleteTAVOList(list* l)
{
    return deleteVList(l);
}

// Frees nodes and buffers but leaves the function slots filled, so the emptied list can take nodes
// again without another init.
int deleteVList(list* l)
{
    if (l == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    listnode* node = l->head;
    while (node != NULL) {
        // Read before the node is freed, since its next field is gone afterwards.
        listnode* next = node->next;
        free(node->data);
        free(node);
        node = next;
    }
    l->size = 0;
    l->head = NULL;
    return 0;
}

// Chains n nodes that have no buffer yet: size 0 and data NULL. Only an empty list is accepted.
int populateVList(list* l, int n)
{
    if (n <= 0 || l == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (l->size > 0 || l->head != NULL) return -1;
    listnode** tail = &l->head;
    for (int i = 0; i < n; i++) {
        listnode* node = static_cast<listnode*>(calloc(1, sizeof *node));
        if (node == NULL) {
            LOG_ERROR << "Error while allocating memory";
            // Nodes are linked as they are made, so this call reaches the ones built so far and
            // leaves the list empty.
            deleteVList(l);
            return -1;
        }
        *tail = node;
        tail = &node->next;
        l->size += 1;
    }
    return 0;
}

static listnode* lastVListNode(list* l)
{
    listnode* node = l->head;
    while (node != NULL && node->next != NULL) node = node->next;
    return node;
}

// The index is only checked against the size. The returned buffer stays owned by the list; with
// size 0 the node is added but has no buffer, so the result is NULL.
void* addToVList(list* l, int index, int size)
{
    if (size < 0 || l == NULL) return NULL;
    if (index > l->size) return NULL;
    listnode* node = static_cast<listnode*>(calloc(1, sizeof *node));
    if (node == NULL) {
        LOG_ERROR << "Error while allocating memory";
        return NULL;
    }
    if (size > 0) {
        node->data = calloc(1, (size_t)size);
        if (node->data == NULL) {
            free(node);
            LOG_ERROR << "Error while allocating memory";
            return NULL;
        }
    }
    node->size = size;
    listnode* last = lastVListNode(l);
    if (last == NULL) {
        l->head = node;
    } else {
        last->next = node;
    }
    l->size += 1;
    return node->data;
}

/* Resolves -1 to the last position; gives -1 for anything outside 0 .. size - 1. */
static int vlistPosition(list* l, int index)
{
    // With three nodes -1 becomes 2; with none it stays -1 and is refused below.
    if (index == -1) index = l->size - 1;
    if (index < 0 || index >= l->size) return -1;
    return index;
}

void* getFromVList(list* l, int index, int* size)
{
    if (l == NULL) return NULL;
    int position = vlistPosition(l, index);
    if (position < 0) return NULL;
    listnode* node = l->head;
    for (int i = 0; i < position && node != NULL; i++) node = node->next;
    if (node == NULL) return NULL;
    if (size != NULL) *size = node->size;
    return node->data;
}

int removeFromVList(list* l, int index)
{
    if (l == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int position = vlistPosition(l, index);
    if (position < 0 || l->head == NULL) return -1;
    // Walks the links rather than the nodes, so unhooking the first node, where the link is head
    // itself, needs no special case.
    listnode** link = &l->head;
    for (int i = 0; i < position && *link != NULL; i++) link = &(*link)->next;
    listnode* node = *link;
    if (node == NULL) return -1;
    *link = node->next;
    free(node->data);
    free(node);
    l->size -= 1;
    return 0;
}

// Removes the node and appends a new one: setting index 0 of A, B, C leaves B, C, new. For the
// last index, 2 of 3, the size has dropped to 2 by the time add checks it, and 2 still passes.
void* setToVList(list* l, int index, int size)
{
    if (l == NULL) return NULL;
    if (removeFromVList(l, index) != 0) return NULL;
    return addToVList(l, index, size);
}

int getVListSize(list* l)
{
    if (l == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return l->size;
}

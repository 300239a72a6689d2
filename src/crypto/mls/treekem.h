#pragma once
// TreeKEM update paths (RFC 9420 sections 7.4 to 7.6): a committer refreshes its leaf and its
// filtered direct path with keys derived from a chain of path secrets and encrypts each path
// secret to the resolution of the matching copath child; a receiver merges the path into its
// tree, checks the committer's parent hash and decrypts the one path secret meant for it.
#include <map>
#include <vector>

#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/messages.h"
#include "crypto/mls/ratchet_tree.h"

namespace parlanx::crypto::mls {

using PrivateKeys = std::map<NodeIndex, hpke::PrivateKey>;

/// PathSecrets is what a committer keeps of the path it made: the path secret of every node of
/// its filtered direct path (lowest first), the private keys, and the commit secret.
struct PathSecrets {
  std::vector<NodeIndex> nodes;
  std::vector<Secret> path_secrets;
  PrivateKeys private_keys;  // the new leaf key and one per path node
  Secret commit_secret;
};

/// prepare_path replaces, in `tree` (proposals already applied), the sender's filtered direct
/// path with fresh keys and its leaf with `leaf` turned into a commit leaf: a fresh encryption
/// key, the parent hash of the new path, and a signature by `signer` bound to `group_id`.
MlsResult<PathSecrets> prepare_path(const CipherSuite& cs, RatchetTree& tree, LeafIndex sender,
                                    LeafNode leaf, const SignaturePrivateKey& signer,
                                    ByteView group_id);

/// encrypt_path builds the UpdatePath: each path secret encrypted to the resolution of its
/// copath child, without the leaves in `new_leaves` (sorted), under `group_context`.
MlsResult<UpdatePath> encrypt_path(const CipherSuite& cs, const RatchetTree& tree, LeafIndex sender,
                                   const PathSecrets& secrets,
                                   const std::vector<LeafIndex>& new_leaves,
                                   ByteView group_context);

/// merge_path applies a received UpdatePath to `tree`: the node count and ciphertext counts must
/// fit the tree, no public key of the path may already be in the tree, and the leaf's parent
/// hash must be that of the new path.
MlsResult<void> merge_path(const CipherSuite& cs, RatchetTree& tree, LeafIndex sender,
                           const UpdatePath& path, const std::vector<LeafIndex>& new_leaves);

struct DecryptedPath {
  Secret path_secret;  // the one decrypted, at the lowest common node
  PrivateKeys private_keys;
  Secret commit_secret;
};
/// decrypt_path obtains the receiver's path secret from a merged path, derives the keys above
/// it, checks them against the path's public keys, and gives the commit secret.
MlsResult<DecryptedPath> decrypt_path(const CipherSuite& cs, const RatchetTree& tree,
                                      LeafIndex sender, LeafIndex receiver, const UpdatePath& path,
                                      const std::vector<LeafIndex>& new_leaves,
                                      const PrivateKeys& own_keys, ByteView group_context);

/// derive_path_keys derives, from the path secret of `from` (a node on the filtered direct path
/// of `sender`), the private keys of it and the nodes above it, checking each public key in
/// `tree`; gives the commit secret.
MlsResult<Secret> derive_path_keys(const CipherSuite& cs, const RatchetTree& tree, LeafIndex sender,
                                   NodeIndex from, const Secret& path_secret, PrivateKeys& out);

}  // namespace parlanx::crypto::mls

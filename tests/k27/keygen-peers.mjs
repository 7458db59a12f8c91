// OpenPGP.js reading keys made by ovx, for the peer tests:
//   node keygen-peers.mjs CERT SECKEY PASSPHRASE DATA SIG OUT
// prints what it found in the certificate, verifies SIG (made by ovx) over
// DATA, and writes OUT (DATA encrypted to the key) and OUT.sig (a detached
// signature made with the secret key). OPENPGP_MODULE names the library.
import { readFileSync, writeFileSync } from 'fs';

const openpgp = await import(process.env.OPENPGP_MODULE);
const [certFile, secFile, passphrase, dataFile, sigFile, out] = process.argv.slice(2);
const key = await openpgp.readKey({ binaryKey: readFileSync(certFile) });
await key.verifyPrimaryKey();
const { user } = await key.getPrimaryUser();
console.log(`key ${key.getFingerprint().toUpperCase()}`);
console.log(`user ${user.userID.userID}`);
console.log(`subkeys ${key.getSubkeys().length}`);
console.log(`encrypt ${(await key.getEncryptionKey()).getFingerprint().toUpperCase()}`);
console.log(`sign ${(await key.getSigningKey()).getFingerprint().toUpperCase()}`);

// A fresh message for each use: one that was verified or encrypted may be
// signed over other bytes than the data (its line ends made CR LF).
const newMessage = async () => openpgp.createMessage({ binary: readFileSync(dataFile) });
const signature = await openpgp.readSignature({ binarySignature: readFileSync(sigFile) });
const { signatures } = await openpgp.verify({ message: await newMessage(), signature, verificationKeys: key });
await signatures[0].verified;
console.log(`verified ${signatures[0].keyID.toHex().toUpperCase()}`);

const privateKey = await openpgp.decryptKey({
  privateKey: await openpgp.readPrivateKey({ binaryKey: readFileSync(secFile) }), passphrase });
writeFileSync(out, await openpgp.encrypt({ message: await newMessage(), encryptionKeys: key, format: 'binary' }));
writeFileSync(out + '.sig', await openpgp.sign({ message: await newMessage(), signingKeys: privateKey, detached: true,
                                                format: 'binary' }));

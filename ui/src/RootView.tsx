import { FormEvent, useCallback, useEffect, useRef, useState } from "react";
import { commandApi, errorText, SIGNED_OUT } from "./api";
import { HomeLayout } from "./HomeLayout";

type Screen = "loading" | "portal" | "signed-out" | "signed-in";

/** Returns the user to the sign-in card; a failure other than "SIGNED_OUT" is shown there. */
export type SignedOutCallback = (failure?: unknown) => void;

export function RootView() {
  const [screen, setScreen] = useState<Screen>("loading");
  const [portalAddress, setPortalAddress] = useState<string | null>(null);
  const [currentAccount, setCurrentAccount] = useState<unknown>(null);
  const [signInError, setSignInError] = useState<string | null>(null);
  // The address in force right now, for answers that arrive after it changed.
  const portalRef = useRef<string | null>(null);
  const started = useRef(false);

  const changePortal = (address: string | null) => {
    portalRef.current = address;
    setPortalAddress(address);
  };

  // Made once: the device polling and every terminal's connection would restart on a new one.
  const onSignedOut = useCallback<SignedOutCallback>((failure?: unknown) => {
    setCurrentAccount(null);
    setScreen("signed-out");
    if (failure !== undefined) {
      const text = errorText(failure);
      if (text !== SIGNED_OUT) setSignInError(text);
    }
  }, []);

  const onSignOut = useCallback(() => {
    commandApi
      .signOut()
      .catch(() => {})
      .then(() => onSignedOut());
  }, [onSignedOut]);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    (async () => {
      let address: string | null;
      try {
        address = await commandApi.portal();
      } catch {
        address = null;
      }
      changePortal(address);
      if (address === null || address === "") {
        setScreen("portal");
        return;
      }
      try {
        const account = await commandApi.status();
        setCurrentAccount(account);
        setScreen("signed-in");
      } catch (e) {
        if (errorText(e) === SIGNED_OUT) onSignedOut();
        else onSignedOut(e);
      }
    })();
  }, [onSignedOut]);

  const onSaved = (address: string) => {
    changePortal(address);
    setScreen("signed-out");
  };

  // A sign-in started for one portal address means nothing once another one is in force.
  const signedInFor = (startedFor: string | null) => (account: unknown) => {
    if (portalRef.current !== startedFor) return;
    setSignInError(null);
    setCurrentAccount(account);
    setScreen("signed-in");
  };

  if (screen === "loading") return <div className="center muted">正在启动…</div>;
  if (screen === "portal" || portalAddress === null || portalAddress === "") {
    return <PortalForm current={portalAddress} onDone={onSaved} />;
  }
  if (screen === "signed-out" || currentAccount === null) {
    return (
      <SignInCard
        portal={portalAddress}
        error={signInError}
        onChangePortal={() => setScreen("portal")}
        onSignedIn={signedInFor(portalAddress)}
      />
    );
  }
  return <HomeLayout me={currentAccount} onSignedOut={onSignedOut} onSignOut={onSignOut} />;
}

export function PortalForm({ current, onDone }: { current: string | null; onDone: (address: string) => void }) {
  const [addressText, setAddressText] = useState(current ?? "https://");
  const [saveError, setSaveError] = useState<string | null>(null);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    commandApi.setPortal(addressText).then(
      (saved) => onDone(saved),
      (err) => setSaveError(errorText(err)),
    );
  };

  return (
    <div className="center">
      <form className="card narrow" onSubmit={submit}>
        <h2>门户地址</h2>
        <p className="muted">填写您登录 Tressik Mac 门户时使用的地址。</p>
        <input autoFocus value={addressText} onChange={(e) => setAddressText(e.target.value)} />
        {saveError !== null && <p className="error">{saveError}</p>}
        <button className="primary" type="submit">
          保存
        </button>
      </form>
    </div>
  );
}

export function SignInCard({
  portal,
  error,
  onChangePortal,
  onSignedIn,
}: {
  portal: string;
  error: string | null;
  onChangePortal: () => void;
  onSignedIn: (account: unknown) => void;
}) {
  const [waiting, setWaiting] = useState(false);
  const [cardError, setCardError] = useState<string | null>(error);

  const press = () => {
    setWaiting(true);
    setCardError(null);
    commandApi
      .signIn()
      .then(
        (account) => onSignedIn(account),
        (err) => setCardError(errorText(err)),
      )
      .finally(() => setWaiting(false));
  };

  return (
    <div className="center">
      <div className="card narrow">
        <h2>Tressik Mac</h2>
        <p className="muted">在浏览器中登录门户并授权本应用，之后即可打开租用 Mac 的终端和文件。</p>
        <button className="primary" disabled={waiting} onClick={press}>
          {waiting ? "请在浏览器中完成授权…" : "登录"}
        </button>
        {cardError !== null && cardError !== "" && <p className="error">{cardError}</p>}
        <p className="muted small">
          门户：{portal}{" "}
          <a
            href="#"
            onClick={(e) => {
              e.preventDefault();
              onChangePortal();
            }}
          >
            更改
          </a>
        </p>
      </div>
    </div>
  );
}

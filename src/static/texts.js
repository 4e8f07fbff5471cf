// The capture page's texts, in one place.
export const TEXTS = {
  // Status line.
  pressStart: "カメラ開始を押してください",
  askingCamera: "カメラ許可を確認中…",
  cameraError: "カメラ起動エラー",
  searching: "顔を探しています",
  tracking: (n) => n + "人 追跡中",
  detectorLoading: "カメラ起動OK / 顔AI準備中",
  detectorFailed: "カメラ起動OK / 顔AI読込失敗",
  detectorTimedOut: "カメラ起動OK / 顔AIタイムアウト",
  detectError: "カメラ起動OK / 顔検出エラー",
  cameraStopped: "カメラが停止しました。「再起動」を押してください",

  // PC line (shown after "PC映像: ").
  pcPrefix: "PC映像: ",
  pcPreparing: "PCへ映像送信準備中…",
  pcStarting: "PCへ映像送信開始…",
  pcSending: "接続済み / 送信中",
  pcSendingCover: "PCには目隠し画面を送信中",
  pcError: "映像送信エラー",
  pcNotPaired: "未ペアリング: PCの画面のQRコードを読み取ってください",

  // Cover frames: why the PC sees no camera picture.
  coverDetectorLoading: "顔AI準備中のため映像を隠しています",
  coverDetectorFailed: "顔AIを読み込めないため映像を隠しています",
  coverDetectorSlow: "顔AIの読み込みが終わらないため映像を隠しています",
  coverDetectError: "顔検出エラーのため映像を隠しています",
  coverStale: "顔検出待ちのため映像を隠しています",
  coverCameraStopped: "カメラが停止したため映像を隠しています",
  coverNotPaired: "未ペアリングのため映像を送れません",
  // On the phone's overlay, over a side edge's motion that the PC sees covered.
  edgeMotion: "端の動きはPCで隠れます",

  // Diagnostics: what failed, first in the user's words.
  insecure: "HTTPSではありません。SafariのカメラはHTTPSで開いてください。",
  noCameraApi: "このSafariではカメラAPIを利用できません。",
  cannotStartCamera: "カメラを起動できません",
  cannotPlay: "映像を再生できません",
  cannotZoom: "ズームを変更できません",
  detectorWatchdog: "顔AIの読み込みが60秒以内に完了しませんでした。",
  cannotLoadDetector: "顔AIを読み込めません",
  detectorAdvice: "PCの画面で理由を確認し、問題を直してから「再起動」を押してください。",
  detectionFailed: "顔検出エラー",
  cannotSend: "PCへ映像を送れません",
  jpegFailed: "JPEG変換に失敗しました。",
  httpFailed: (status) => "映像送信 HTTP " + status,
  notPaired: "このスマホはPCとペアリングされていません。PCの画面に表示されたQRコードを読み取って開き直してください。"
};
